#!/usr/bin/env bash
# Runs the extension's .phpt tests with PHP's own run-tests.php, once per database generation:
#
#   run_phpt.sh ZELT_SO ZELT_RULES SOURCE_DIR
#
# In a private temporary directory, for each generation (legacy, combined) the tests of
# php/tests/ are copied into GENERATION/, the rule source php/tests/sets/GENERATION.json is
# compiled by the rules tool (its @DIR@ standing for that directory, so that per-script rules
# and whitelists name the test scripts) and installed as GENERATION/set/, and broken sets are
# made beside it (broken/missing, broken/damaged_rules, broken/damaged_v2). config.inc tells
# the tests where everything is. run-tests.php runs offline, without php.ini, with the
# extension loaded and the generation's set as the default (a test's --INI-- may name
# another); any FAIL, BORK or LEAK fails the run.
#
# With ZELT_PHPT_VALGRIND=1 every test process runs under valgrind (run-tests.php's -m, PHP's
# allocator off, PCRE's JIT off: valgrind misreads the vector loads of its compiled code): an
# invalid access or a leak is reported as LEAK and fails the run.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 ZELT_SO ZELT_RULES SOURCE_DIR" >&2
  exit 2
fi
zelt_so=$1
zelt_rules=$2
source_dir=$3
php=${PHP:-$(command -v php)}
run_tests=$(ls /usr/lib/php/*/build/run-tests.php 2>/dev/null | head -n 1)
if [ -z "$run_tests" ]; then
  echo "$0: run-tests.php not found under /usr/lib/php/*/build/ (php8.2-dev)" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelt-phpt-XXXXXX")
tmp=$(realpath "$tmp")
trap 'rm -rf "$tmp"' EXIT

compile_set() { # SOURCE DIR OUT
  sed "s|@DIR@|$2|g" "$1" >"$3.json"
  "$zelt_rules" compile "$3.json" -o "$3" >/dev/null
}

for generation in legacy combined; do
  dir=$tmp/$generation
  mkdir -p "$dir"
  cp -r "$source_dir"/php/tests/. "$dir"/
  compile_set "$source_dir/php/tests/sets/$generation.json" "$dir" "$tmp/out-$generation"
  "$zelt_rules" install "$tmp/out-$generation" --to "$dir/set" >/dev/null

  # Broken sets: nothing at all; a damaged .rules alone; a .rules.v2 beside a good legacy pair
  # (the combined source has both) with a damaged header (refused: the legacy pair is
  # loaded), or cut in half inside its scanners (loaded without them).
  mkdir -p "$dir/broken/missing"
  "$zelt_rules" install "$tmp/out-legacy" --to "$dir/broken/damaged_rules" >/dev/null
  rm "$dir/broken/damaged_rules/.rulesdump"
  truncate -s 100 "$dir/broken/damaged_rules/.rules"
  compile_set "$source_dir/php/tests/sets/combined.json" "$dir" "$tmp/out-for-v2"
  for fault in header scanner; do
    "$zelt_rules" install "$tmp/out-for-v2" --to "$dir/broken/damaged_v2_$fault" >/dev/null
  done
  printf 'XXXXXXXX' | dd of="$dir/broken/damaged_v2_header/.rules.v2" conv=notrunc status=none
  size=$(stat -c %s "$dir/broken/damaged_v2_scanner/.rules.v2")
  truncate -s $((size / 2)) "$dir/broken/damaged_v2_scanner/.rules.v2"

  cat >"$dir/config.inc" <<PHP
<?php
const ZELT_GENERATION = '$generation';
const ZELT_RULES = '$zelt_rules';
const ZELT_EXTENSION = '$zelt_so';
const ZELT_COMPILED_LEGACY = '$tmp/out-legacy';
const ZELT_COMPILED_COMBINED = '$tmp/out-combined';
PHP
done
if [ ! -d "$tmp/out-combined" ]; then
  echo "$0: the combined set was not compiled" >&2
  exit 1
fi

status=0
for generation in legacy combined; do
  echo "== .phpt tests against the $generation set"
  log=$tmp/run-$generation.log
  set +e
  env NO_INTERACTION=1 TEST_PHP_EXECUTABLE="$php" \
    "$php" -n "$run_tests" -q --offline --no-progress --show-diff ${ZELT_PHPT_VALGRIND:+-m -d pcre.jit=0} \
    -p "$php" -n \
    -d "extension=$zelt_so" -d "zelt.opts_dir=$tmp/$generation/set" "$tmp/$generation" \
    >"$log" 2>&1
  rc=$?
  set -e
  cat "$log"
  # The summary counts every outcome; the result lines name what failed or could not run.
  if [ $rc -ne 0 ] || grep -Eq '(^|[^A-Za-z])(FAIL|BORK|LEAK)' "$log" ||
     ! grep -Eq '^Tests passed +: +[1-9]' "$log" || ! grep -Eq '^Tests failed +: +0 ' "$log"; then
    echo "$0: the $generation run failed (status $rc)" >&2
    status=1
  fi
done
exit $status
