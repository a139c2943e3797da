#!/usr/bin/env bash
# zip and tar.gz of a generated tree of 5,000 files (1 GiB in total) through the archive writer
# (dv_bench_archive), against `zip -r -q` and `tar czf` on the same tree in the same run, then
# the writer's peak resident memory while it streams archives of 1 and 2 GiB of input.
# Usage: bench/archive.sh path/to/dv_bench_archive [work-dir-parent]
# The tree and the archives live in a fresh directory below work-dir-parent (default: $TMPDIR
# or /tmp) and are removed at the end. EXTRA_ALGOS="tarbz2 tarxz tarlz4" adds those formats to
# the memory runs (slow: they are single-threaded).
set -euo pipefail
bin=$(realpath "${1:?usage: archive.sh path/to/dv_bench_archive [work-dir-parent]}")
parent=${2:-${TMPDIR:-/tmp}}
work=$(mktemp -d "$parent/archive-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
for tool in zip unzip tar gzip /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

# 5,000 files in 50 directories (some nested), sizes spread log-normally and scaled to exactly
# 1 GiB. Most files are text-like (words drawn with skewed frequencies: about 3:1 under
# deflate); one in seven is random bytes named as a photo or video.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240601)
total, count = 1 << 30, 5000
words = [("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11))))
         for _ in range(20000)]
cum_weights, acc = [], 0.0
for i in range(len(words)):
    acc += 1.0 / (i + 1)
    cum_weights.append(acc)
pool = []
size = 0
while size < 48 << 20:
    line = " ".join(rng.choices(words, cum_weights=cum_weights, k=12)) + "\n"
    pool.append(line)
    size += len(line)
pool = "".join(pool).encode()
sizes = [rng.lognormvariate(0, 1.5) for _ in range(count)]
scale = total / sum(sizes)
sizes = [max(1, int(s * scale)) for s in sizes]
sizes[0] += total - sum(sizes)
dirs = []
for d in range(50):
    name = f"dir{d:02d}" if d < 40 else f"dir{d - 40:02d}/nested {d}"
    os.makedirs(os.path.join(root, name), exist_ok=True)
    dirs.append(name)
for i, n in enumerate(sizes):
    d = dirs[i % len(dirs)]
    if i % 7 == 3:
        path = os.path.join(root, d, f"photo{i:04d}" + rng.choice([".jpg", ".png", ".mp4"]))
        data = os.urandom(n)
    else:
        path = os.path.join(root, d, f"file {i:04d}.txt")
        data = None
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
            continue
        left, pos = n, rng.randrange(len(pool))
        while left > 0:
            piece = pool[pos:pos + left]
            f.write(piece)
            left -= len(piece)
            pos = 0
PY
find "$work/tree" -type f -exec cat {} + >/dev/null  # same warm page cache for every run
echo "tree: $(find "$work/tree" -type f | wc -l) files, $(du -sb "$work/tree" | cut -f1) bytes" \
     "(apparent), cores: $(nproc)"

# run <label> <command...>: wall seconds and peak RSS (kB) of the command and its children.
declare -A secs rss
run() {
  local label=$1; shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" >"$work/out.txt"
  local s r
  read -r s r <"$work/time"
  secs[$label]=$s rss[$label]=$r
  printf '%-28s %8.2f s  %8d kB peak RSS  %s\n' "$label" "${secs[$label]}" "${rss[$label]}" \
         "$(grep -o 'output_bytes=[0-9]* .*cpu_seconds=[0-9.]*' "$work/out.txt" || true)"
}

cd "$work"
run "dirvane zip"                "$bin" zip tree "$work/dv.zip"
run "zip -r -q"                  zip -r -q "$work/ref.zip" tree
run "zip -r -q -n jpg:png:mp4"   zip -r -q -n .jpg:.png:.mp4 "$work/ref-n.zip" tree
run "dirvane targz"              "$bin" targz tree "$work/dv.tar.gz"
run "tar czf"                    tar czf "$work/ref.tar.gz" tree
ls -l dv.zip ref.zip ref-n.zip dv.tar.gz ref.tar.gz | awk '{printf "  %-12s %12d bytes\n", $9, $5}'

unzip -tqq dv.zip >/dev/null && gzip -t dv.tar.gz && echo "outputs: unzip -t and gzip -t pass"
rm -f dv.zip ref.zip ref-n.zip dv.tar.gz ref.tar.gz

# Speed ratio: the tool's time over the writer's (above 1: the writer is faster).
ratio() { python3 -c "print(f'{$2/$1:.2f}')"; }
zip_ratio=$(ratio "${secs[dirvane zip]}" "${secs[zip -r -q]}")
zip_n_ratio=$(ratio "${secs[dirvane zip]}" "${secs[zip -r -q -n jpg:png:mp4]}")
gz_ratio=$(ratio "${secs[dirvane targz]}" "${secs[tar czf]}")
echo "zip:    speed ratio to zip -r -q $zip_ratio (to zip -n, storing the same files: $zip_n_ratio);" \
     "target >= 0.80"
echo "tar.gz: speed ratio to tar czf $gz_ratio; target >= 0.80"

# Memory: an empty archive gives the idle size; 1 and 2 GiB of input must peak at the same.
mkdir -p "$work/empty"
echo "peak RSS while streaming to /dev/null (idle = empty archive):"
for algo in zip targz tar tarsz ${EXTRA_ALGOS:-}; do
  run "$algo idle"   "$bin" "$algo" empty /dev/null
  run "$algo 1 GiB"  "$bin" "$algo" tree /dev/null 1
  run "$algo 2 GiB"  "$bin" "$algo" tree /dev/null 2
  echo "  $algo: $(( ${rss[$algo 2 GiB]} - ${rss[$algo idle]} )) kB above idle at 2 GiB," \
       "$(( ${rss[$algo 2 GiB]} - ${rss[$algo 1 GiB]} )) kB more than at 1 GiB"
done
python3 -c "import sys; sys.exit(0 if $zip_ratio >= 0.8 and $gz_ratio >= 0.8 else 1)"
