#!/usr/bin/env bash
# The extension under valgrind, PHP's own allocator off: a request that hooks, checks and logs
# calls, eval and include, with exec and system removed by disable_functions (they are named
# by the set, and PHP frees them after module start), then module end. Any invalid read or
# write, or a definite leak, fails.
#
#   valgrind_module_end.sh ZELT_SO ZELT_RULES SOURCE_DIR
set -euo pipefail
zelt_so=$1
zelt_rules=$2
source_dir=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelt-valgrind-XXXXXX")
tmp=$(realpath "$tmp")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/inc"
cp "$source_dir"/php/tests/inc/*.inc "$tmp/inc/"
sed "s|@DIR@|$tmp|g" "$source_dir/php/tests/sets/legacy.json" >"$tmp/legacy.json"
"$zelt_rules" compile "$tmp/legacy.json" -o "$tmp/out" >/dev/null
"$zelt_rules" install "$tmp/out" --to "$tmp/set" >/dev/null
cat >"$tmp/script.php" <<'PHP'
<?php
file_get_contents(__FILE__);
strrev('abc');
eval('$x = 1;');
include __DIR__ . '/inc/good.inc';
include __DIR__ . '/inc/per_script.inc';
file_get_contents('/etc/hostname');
$s = zelt_status();
echo isset($s['missing']['exec']) && isset($s['missing']['system']) ? "exec and system missing\n" : "exec or system hooked\n";
echo $s['verdicts'], " verdicts\n";
PHP
set +e
USE_ZEND_ALLOC=0 ZEND_DONT_UNLOAD_MODULES=1 valgrind -q --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --show-leak-kinds=definite \
  php -n -d "extension=$zelt_so" -d "zelt.opts_dir=$tmp/set" -d disable_functions=exec,system \
  "$tmp/script.php" >"$tmp/out.txt" 2>&1
rc=$?
set -e
cat "$tmp/out.txt"
if [ $rc -ne 0 ]; then
  echo "valgrind reported errors (status $rc)" >&2
  exit 1
fi
grep -q '^exec and system missing$' "$tmp/out.txt"
grep -q '^3 verdicts$' "$tmp/out.txt"
