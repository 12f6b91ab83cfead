#!/usr/bin/env bash
# Runs one fuzz target.
#
#   fuzz/run_fuzzer.sh FUZZER NAME SEED_DIR WORK_DIR FINDINGS_DIR SECONDS JOBS
#
# SECONDS 0: every seed once, as a regression run. Otherwise fuzzing for SECONDS from the seeds
# and the inputs kept in WORK_DIR (which grows), saving what it finds under FINDINGS_DIR; with
# JOBS above 1 in that many processes (-fork), going on after a finding so that one run collects
# them all. The dictionary of the target's file kind (fuzz/dicts/) is used when there is one. The
# exit status is the fuzzer's: non-zero when it found a crash, a leak, a timeout or ran out of
# memory.
set -euo pipefail

if [[ $# -ne 7 ]]; then
  echo "usage: $0 FUZZER NAME SEED_DIR WORK_DIR FINDINGS_DIR SECONDS JOBS" >&2
  exit 2
fi
fuzzer=$1 name=$2 seeds=$3 work=$4 findings=$5 seconds=$6 jobs=$7
source_dir=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

shopt -s nullglob
seed_files=("$seeds"/*)
if [[ ${#seed_files[@]} -eq 0 ]]; then
  echo "$name: no seeds in $seeds" >&2
  exit 1
fi
if [[ $seconds -eq 0 ]]; then
  exec "$fuzzer" "${seed_files[@]}"
fi

mkdir -p "$work" "$findings"
args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560
      -artifact_prefix="$findings/" -print_final_stats=1)
case $name in
  arena_image | mapped_dump | script_rules) dict=legacy ;;
  *) dict=$name ;;
esac
[[ -f $source_dir/fuzz/dicts/$dict.dict ]] && args+=(-dict="$source_dir/fuzz/dicts/$dict.dict")
if [[ $jobs -gt 1 ]]; then
  args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi
echo "$name: fuzzing for ${seconds}s, findings in $findings"
exec "$fuzzer" "${args[@]}" "$work" "$seeds"
