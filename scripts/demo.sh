#!/usr/bin/env bash
# Compiles the rule source demo/sample.json with zelt_rules, installs the result into
# BUILD_DIR/demo-db with `zelt_rules install`, and runs zelt_flow_check on it a few times,
# pointing the command at it with ZELT_OPTS_DIR.
#
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
db_dir="$build_dir/demo-db"

for tool in zelt_flow_check zelt_rules; do
  if [[ ! -x "$build_dir/$tool" ]]; then
    echo "demo: $build_dir/$tool is not built" >&2
    exit 1
  fi
done

compiled_dir="$build_dir/demo-compiled"
# The demo's own output in the build tree. One that an older zelt_rules wrote lacks the marker
# compile looks for before it replaces a directory, so it is removed here.
[[ -e "$compiled_dir/.zelt-compiled" ]] || rm -rf "$compiled_dir"
echo "\$ zelt_rules compile demo/sample.json -o $compiled_dir"
"$build_dir/zelt_rules" compile "$source_dir/demo/sample.json" -o "$compiled_dir"
echo "\$ zelt_rules install $compiled_dir --to $db_dir"
rm -rf "$db_dir"
"$build_dir/zelt_rules" install "$compiled_dir" --to "$db_dir"
[[ -e "$db_dir/.zelt-lock" ]] || : >"$db_dir/.zelt-lock"

echo "Sample database (demo/sample.json) installed in $db_dir"

run() {
  echo
  echo "# $1"
  shift
  local shown="" arg status=0
  for arg in "$@"; do shown+=" '$arg'"; done
  echo "\$ ZELT_OPTS_DIR=$db_dir zelt_flow_check$shown"
  ZELT_OPTS_DIR="$db_dir" "$build_dir/zelt_flow_check" "$@" 2>&1 || status=$?
  echo "(exit status $status)"
}

run "eval of downloaded code: a match of the general group" eval 'e|k|f|'
run "the same calls in another order: no match" eval 'k|f|e|'
run "the same match in a whitelisted script: no match" eval 'e|k|f|' /var/www/html/cron.php
run "mail from a script: the mail heuristic decides" mail 'm|'
run "an identifier of 120000 or more: the internal recognizer" system 's|u|'
run "a per-script rule of the upload script" fwrite 'w|' /var/www/html/upload.php
run "an empty flow is refused" eval ''
