#!/usr/bin/env bash
# The packages on a fresh Debian 12: makes a minimal root with mmdebstrap from the archive,
# installs php8.2-zelt, zelt-tools and a rule-set package with apt alone, and checks that the
# `php` command then logs a call the set matches, blocks it with zelt.action=block, and follows
# a second version of the rule-set package at its next run.
#
#   scripts/fresh-debian-check.sh BUILD_DIR [WORK_DIR]
#
# Needs root, mmdebstrap and the Debian archive (a few minutes; not part of `make test`).
# BUILD_DIR holds zelt_rules and the packages of `make package` (BUILD_DIR/packages).
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
work=${2:-$build/fresh-debian}
zelt_rules=$build/zelt_rules
for deb in "$build"/packages/php8.2-zelt_*.deb "$build"/packages/zelt-tools_*.deb; do
  [[ -f $deb ]] || { echo "$0: no $deb: run make package" >&2; exit 1; }
done
command -v mmdebstrap >/dev/null || { echo "$0: mmdebstrap is missing (apt-get install mmdebstrap)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/debs"
cp "$build"/packages/php8.2-zelt_*.deb "$build"/packages/zelt-tools_*.deb "$work/debs/"

# Version 1 blocks system() after file_get_contents(); version 2 only after fwrite().
source_for() {  # source_for LETTER FUNCTION
  cat <<JSON
{
  "format": 1,
  "func_dict": {"file_get_contents": {"call_code": "f"}, "fwrite": {"call_code": "w"},
                "system": {"call_code": "s"}},
  "letter_map": {"f": "file_get_contents", "w": "fwrite", "s": "system"},
  "rules": [{"rule_id": 10001, "rule_info": "shell command after $2",
             "flow_pattern": {"regex": "s\\\\|(?:[a-z]\\\\|)*$1\\\\|"}}],
  "groups": [{"group_id": 0, "group_name": "general", "group_default": 1, "members": [10001]}]
}
JSON
}
source_for f file_get_contents >"$work/v1.json"
source_for w fwrite >"$work/v2.json"
for v in 1 2; do
  "$zelt_rules" compile "$work/v$v.json" -o "$work/set$v" >/dev/null
  SOURCE_DATE_EPOCH=1700000000 "$zelt_rules" package "$work/set$v" --name site --version "$v.0" \
    -o "$work/debs" >/dev/null
done
# Another set's package, which takes the place of zelt-rules-site.
"$zelt_rules" package "$work/set1" --name other --version 1.0 -o "$work/debs" >/dev/null
printf '<?php\n$c = file_get_contents(__FILE__);\nsystem("echo the command ran");\necho "the script goes on\\n";\n' \
  >"$work/script.php"

root=$work/root
mmdebstrap --variant=apt bookworm "$root" >"$work/mmdebstrap.log" 2>&1 ||
  { tail -20 "$work/mmdebstrap.log" >&2; exit 1; }
mkdir -p "$root/tmp/zelt"
cp "$work"/debs/*.deb "$work/script.php" "$root/tmp/zelt/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
# mmdebstrap leaves no package lists behind.
in_root apt-get update >"$work/apt-update.log" 2>&1 || { tail -20 "$work/apt-update.log" >&2; exit 1; }
in_root apt-get install -y /tmp/zelt/php8.2-zelt_1.0.1-1_amd64.deb /tmp/zelt/zelt-tools_1.0.1-1_amd64.deb \
  /tmp/zelt/zelt-rules-site_1.0_all.deb >"$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log" >&2; exit 1; }

failures=0
expect() {  # expect WHAT PATTERN TEXT
  if grep -qE "$2" <<<"$3"; then echo "ok: $1"; else echo "FAIL: $1: $3" >&2; failures=$((failures + 1)); fi
}
run_php() { in_root php "$@" /tmp/zelt/script.php 2>&1 || true; }
expect "php is installed" '^PHP 8\.2' "$(in_root php -v 2>&1)"
expect "zelt is enabled for the cli" '^zelt$' "$(in_root php -m 2>&1)"
out=$(run_php)
expect "version 1 flags the call" 'zelt: flagged system\(\).*chain 10001' "$out"
expect "version 1 lets the flagged call run" 'the command ran' "$out"
out=$(run_php -d zelt.action=block)
expect "version 1 blocks with zelt.action=block" 'zelt: blocked system\(\).*chain 10001' "$out"
expect "the blocked call is not made" '^the script goes on$' "$out"
[[ $out != *"the command ran"* ]] || { echo "FAIL: the blocked call ran" >&2; failures=$((failures + 1)); }

in_root apt-get install -y /tmp/zelt/zelt-rules-site_2.0_all.deb >>"$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log" >&2; exit 1; }
out=$(run_php -d zelt.action=block)
expect "version 2 changes the verdict: the call runs" 'the command ran' "$out"
[[ $out != *"zelt: blocked"* ]] || { echo "FAIL: version 2 still blocks: $out" >&2; failures=$((failures + 1)); }

in_root apt-get install -y /tmp/zelt/zelt-rules-other_1.0_all.deb >>"$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log" >&2; exit 1; }
site_state=$(in_root dpkg-query -W -f '${db:Status-Abbrev}' zelt-rules-site 2>/dev/null || true)
[[ $site_state != ii* ]] && echo "ok: another set's package replaces the first" ||
  { echo "FAIL: zelt-rules-site is still installed beside zelt-rules-other" >&2; failures=$((failures + 1)); }
out=$(run_php -d zelt.action=block)
expect "the other set answers" 'zelt: blocked system\(\).*chain 10001' "$out"

in_root apt-get remove -y zelt-rules-other >>"$work/apt-install.log" 2>&1
expect "removal leaves the set serving" 'serial' "$(cat "$root/usr/share/zelt-php-opts/.zelt-set" 2>&1)"
out=$(run_php -d zelt.action=block)
expect "the set still answers after removal" 'zelt: blocked system\(\).*chain 10001' "$out"
# A module the administrator disabled stays disabled when the package is configured again.
in_root phpdismod zelt
in_root apt-get install -y --reinstall /tmp/zelt/php8.2-zelt_1.0.1-1_amd64.deb >>"$work/apt-install.log" 2>&1 ||
  { tail -30 "$work/apt-install.log" >&2; exit 1; }
out=$(in_root php -m 2>&1)
[[ $out != *zelt* ]] && echo "ok: a reinstallation leaves zelt disabled by the administrator" ||
  { echo "FAIL: a reinstallation enabled zelt again after phpdismod" >&2; failures=$((failures + 1)); }
in_root phpenmod zelt
expect "phpenmod enables it again" '^zelt$' "$(in_root php -m 2>&1)"

in_root apt-get remove -y php8.2-zelt >>"$work/apt-install.log" 2>&1
out=$(in_root php -m 2>&1)
[[ $out != *zelt* ]] || { echo "FAIL: zelt still loaded after removal" >&2; failures=$((failures + 1)); }
echo "$failures failed"
[[ $failures -eq 0 ]]
