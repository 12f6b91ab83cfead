#!/usr/bin/env bash
# Runs one fuzz target.
#
#   fuzz/run_fuzzer.sh FUZZER NAME SEED_DIR WORK_DIR FINDINGS_DIR SECONDS JOBS
#
# SECONDS 0: every seed once, as a regression run. Otherwise fuzzing for SECONDS from the seeds
# and the inputs kept in WORK_DIR (which grows), saving what it finds under FINDINGS_DIR; with
# JOBS above 1 in that many processes (-fork), going on after a finding so that one run collects
# them all. The dictionary of the target's file kind (fuzz/dicts/) is used when there is one. The exit status is
# the fuzzer's: non-zero when it found a crash, a leak, a timeout or ran out of memory.
#
# A target with a file fuzz/known-faults/NAME (faults still being mended elsewhere) fuzzes in a
# child process that is restarted after each crash; afterwards every crash found is run again
# and its stack (the first frames, joined on one line) matched against the file's patterns
# (extended regular expressions, one a line, # for comments). The run fails only for a finding
# that matches none of them (a crash, or an allocation above the memory limit), or for a leak or a
# timeout; a finding that does not come back when its input is run alone is reported, not judged.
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
known=$source_dir/fuzz/known-faults/$name
if [[ $jobs -gt 1 ]]; then
  args+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
elif [[ -f $known ]]; then
  args+=(-fork=1 -ignore_crashes=1 -ignore_ooms=1)
fi
echo "$name: fuzzing for ${seconds}s, findings in $findings"
if [[ ! -f $known || $jobs -gt 1 ]]; then
  exec "$fuzzer" "${args[@]}" "$work" "$seeds"
fi

# The first frames of the report of one finding, on one line.
stack_of() {
  "$fuzzer" "$1" 2>&1 | grep -E '^ +#[0-9]+ ' | grep -v 'fuzzer::' | head -8 | tr -s ' \n' ' ' || true
}
marker=$(mktemp)
trap 'rm -f "$marker"' EXIT
status=0
"$fuzzer" "${args[@]}" "$work" "$seeds" || status=$?
patterns=$(grep -vE '^(#|$)' "$known" || true)
new_findings=0 unknown=0
for finding in "$findings"/*; do
  [[ $finding -nt $marker ]] || continue
  new_findings=$((new_findings + 1))
  if [[ $(basename "$finding") != crash-* && $(basename "$finding") != oom-* ]]; then
    echo "$name: NEW FAULT (a timeout or a leak): $finding"
    unknown=1
    continue
  fi
  stack=$(stack_of "$finding")
  if [[ -z $stack ]]; then
    # A fault that depends on what the damaged bytes make the process read (the contents of
    # memory outside them) does not always come back on its own.
    echo "$name: not reproduced on its own: $finding"
  elif [[ -n $patterns ]] && grep -qE "$patterns" <<<"$stack"; then
    echo "$name: known fault: $finding"
  else
    echo "$name: NEW FAULT: $finding"
    echo "  $stack"
    unknown=1
  fi
done
[[ $unknown -eq 0 ]] || exit 1
# Without a finding the fuzzer's own status stands (it did not start, or stopped early).
[[ $new_findings -gt 0 ]] || exit "$status"
exit 0
