#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (default build-fuzz) for FUZZ_SECONDS seconds each
# (default 20), or only those named in FUZZ_TARGETS. Each target starts from its committed seed
# corpus (fuzz/corpus/<target>, never written to) and a working corpus in the build directory
# that keeps what earlier runs found. Prints each target's executions per second and coverage,
# and fails when any target found a crash, a leak, a failed check or a hang; the input that
# caused it is left in <build>/fuzz/findings/<target>/ and its path is printed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build-fuzz}" && pwd)
seconds=${FUZZ_SECONDS:-20}
targets=${FUZZ_TARGETS:-$(cd "$here/corpus" && ls)}

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for t in $targets; do
  bin=$build/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "fuzz: no target $bin" >&2; failed+=("$t(missing)"); continue; }
  work=$build/fuzz/work/$t
  findings=$build/fuzz/findings/$t
  log=$build/fuzz/logs/$t.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  extra=()
  case $t in
    # The server's connection threads outlive the input that opened them, and libFuzzer's leak
    # check between two inputs races with them: it reports memory such a thread still holds.
    # Leaks on these paths are the sanitizer build's to find, when its replay and servers exit.
    server|websocket) extra=(-detect_leaks=0) ;;
  esac
  echo "== fuzz_$t for ${seconds}s"
  (cd "$build/fuzz" && "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
      -print_final_stats=1 "${extra[@]}" -artifact_prefix="$findings/" "$work" \
      "$here/corpus/$t") >"$log" 2>&1
  status=$?
  stats=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(echo "$stats" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "$stats" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  corpus=$(echo "$stats" | sed -n 's/.*corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p')
  line=$(printf '%-16s %10s runs %8s exec/s  cov %6s  ft %6s  corpus %s' "$t" "${execs:-?}" \
         "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corpus:-?}")
  if [ $status -ne 0 ]; then
    line="$line  FINDING (exit $status)"
    failed+=("$t")
    grep -E 'ERROR:|SUMMARY:|check failed|runtime error|neither answered|Test unit written' "$log" \
      | head -8
    echo "   full log: $log"
  fi
  echo "   $line"
  summary+=("$line")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings"
