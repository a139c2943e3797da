#!/usr/bin/env bash
# The image service beside Debian's vipsthumbnail and ImageMagick's convert -thumbnail on the
# same 20 synthetic photographs of 12 megapixels and more (no EXIF thumbnails), all pinned to one
# core: 256x256 fill thumbnails per second. Then the peak resident memory of 4 concurrent
# resizes, and the low-quality path on the same photographs with EXIF thumbnails embedded.
# Usage: bench/img.sh BUILD_DIR   (needs the targets dv_bench_img, dv_bench_img_photos and
# dv_bench_img_rss built in BUILD_DIR)
set -euo pipefail
shopt -s inherit_errexit
build=$(realpath "${1:?usage: img.sh BUILD_DIR}")
core=${IMG_BENCH_CORE:-0}
runs=${IMG_BENCH_RUNS:-3}
bin=$build/bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/photos" "$work/exif" "$work/out"

# The real ImageMagick: a convert early on PATH may be something else.
convert=
for c in /usr/bin/convert-im6.q16 /usr/bin/convert /usr/bin/magick; do
  if [ -x "$c" ] && "$c" -version 2>/dev/null | grep -q ImageMagick; then convert=$c; break; fi
done
[ -n "$convert" ] || { echo "ImageMagick's convert not found" >&2; exit 1; }

"$bin/dv_bench_img_photos" "$work/photos" 20 >/dev/null
for f in "$work/photos"/*.jpg; do
  name=$(basename "$f")
  vipsthumbnail "$f" --size 160x120 -o "$work/t.jpg[Q=85,strip]"
  cp "$f" "$work/exif/$name"
  exiftool -q -q -overwrite_original "-ThumbnailImage<=$work/t.jpg" "$work/exif/$name"
done
cat "$work/photos"/*.jpg "$work/exif"/*.jpg >/dev/null  # warm the page cache
count=$(ls "$work/photos"/*.jpg | wc -l)
megapixels=$(vipsheader -f width "$work/photos/photo00.jpg")x$(vipsheader -f height "$work/photos/photo00.jpg")

# One core for everything, and no tool spreads its work over threads.
export VIPS_CONCURRENCY=1 OMP_NUM_THREADS=1 MAGICK_THREAD_LIMIT=1
pin=(taskset -c "$core")

# Best wall time of $runs runs of a command, in seconds.
best() {
  local best_s= s t0 t1
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
    s=$(python3 -c "print($t1 - $t0)")
    best_s=$(python3 -c "print(min(float('$s'), float('${best_s:-inf}')))")
  done
  echo "$best_s"
}
vipsthumbnail_all() {
  "${pin[@]}" vipsthumbnail --size 256x256 --smartcrop centre \
    -o "$work/out/vt-%s.jpg[Q=95,strip]" "$work/photos"/*.jpg
}
convert_all() {
  for f in "$work/photos"/*.jpg; do
    "${pin[@]}" "$convert" "$f" -thumbnail '256x256^' -gravity center -extent 256x256 \
      -quality 95 "$work/out/im-$(basename "$f")"
  done
}

vt_s=$(best vipsthumbnail_all)
im_s=$(best convert_all)
json=$work/bench.json
DV_IMG_BENCH_PHOTOS=$work/photos DV_IMG_BENCH_EXIF=$work/exif \
  "${pin[@]}" "$bin/dv_bench_img" --benchmark_format=json --benchmark_out="$json" \
  --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true >/dev/null

echo "photos: $count JPEGs, first $megapixels; one core (taskset -c $core), VIPS_CONCURRENCY=1"
echo "vipsthumbnail: vipsthumbnail --size 256x256 --smartcrop centre -o 'vt-%s.jpg[Q=95,strip]' <20 files>"
echo "convert:       $convert IN -thumbnail '256x256^' -gravity center -extent 256x256 -quality 95 OUT"
echo "--- peak resident memory, 4 concurrent resizes on one 4-slot service, 3 rounds of the 20"
rss_ok=1
for preset in thumb big high; do
  line=$("$bin/dv_bench_img_rss" "$work/photos" "$preset" 4 3)
  echo "$line"
  peak=$(sed -n 's/.*peak_rss_mib=\([0-9.]*\).*/\1/p' <<<"$line")
  python3 -c "import sys; sys.exit(0 if $peak < 400 else 1)" || rss_ok=0
done

python3 - "$json" "$count" "$vt_s" "$im_s" "$rss_ok" <<'PY'
import json, sys
path, count, vt_s, im_s, rss_ok = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), sys.argv[5] == "1"
means = {}
for b in json.load(open(path))["benchmarks"]:
    if b.get("aggregate_name") == "mean":
        means[b["run_name"].split("/")[0]] = b
def ips(name): return means[name]["items_per_second"]
def us(name):
    b = means[name]
    scale = {"ns": 1e-3, "us": 1, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale
vt, im = count / vt_s, count / im_s
low, high = ips("BM_FillThumbnailLow"), ips("BM_FillThumbnailHigh")
exif_file, exif_mem = us("BM_ExifThumbnailFromFile"), us("BM_ExifThumbnailFromMemory")
print("--- 256x256 fill thumbnails, images per second (best of runs for the tools, mean for Resize)")
print(f"vipsthumbnail            {vt:7.2f}")
print(f"convert -thumbnail       {im:7.2f}")
print(f"Resize quality low       {low:7.2f}   {low / vt:.2f}x vipsthumbnail, {low / im:.2f}x convert")
print(f"Resize quality high      {high:7.2f}   {high / vt:.2f}x vipsthumbnail, {high / im:.2f}x convert")
print("--- low quality with EXIF thumbnails")
print(f"from file    {exif_file:8.1f} us per thumbnail")
print(f"from memory  {exif_mem:8.1f} us per thumbnail")
checks = [
    ("Resize (low) >= 0.8x vipsthumbnail", low >= 0.8 * vt),
    ("Resize (low) >= 3x convert", low >= 3 * im),
    ("peak RSS of 4 concurrent resizes < 400 MB", rss_ok),
    ("EXIF thumbnail < 1 ms", exif_file < 1000),
]
for name, ok in checks:
    print(("PASS " if ok else "FAIL ") + name)
sys.exit(0 if all(ok for _, ok in checks) else 1)
PY
