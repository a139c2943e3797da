#!/usr/bin/env bash
# Directory listings of 10,000 files: NewFileInfo with Expand, headers off and on, against
# `ls -l` and `find -maxdepth 1 -printf` of the same directory in the same run.
# Usage: bench/listing.sh path/to/dv_bench_listing [min-seconds-per-benchmark]
set -euo pipefail
bin=$(realpath "${1:?usage: listing.sh path/to/dv_bench_listing [min-seconds]}")
secs=${2:-2}
out=$(mktemp)
trap 'rm -f "$out"' EXIT

echo "cores: $(nproc); $(uname -sr); temporary directory on: $(df --output=fstype "${TMPDIR:-/tmp}" | tail -1)"
"$bin" --benchmark_min_time="$secs" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"].removesuffix("/real_time"): r["real_time"]
          for r in runs if r.get("aggregate_name") == "median"}
ls = median["BM_LsL"]
print(f"\n{'benchmark (median of 3)':40} {'ms':>9} {'vs ls -l':>9}")
for name, ms in median.items():
    print(f"{name:40} {ms:9.2f} {ms / ls:8.2f}x")
ratio = median["BM_NewFileInfo/read_header:0"] / ls
print(f"\nNewFileInfo, headers off, is {ratio:.2f}x ls -l (target <= 1.50)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
