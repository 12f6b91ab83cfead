#!/usr/bin/env bash
# zelt_rules package: the Debian package of a compiled set, and its life under dpkg.
#
#   rule_set_package_test.sh ZELT_RULES ZELT_FLOW_CHECK SOURCE_DIR TMP ZELT_VERSION
#
# Checks what the command refuses (names, versions, directories that are not compiled sets),
# the package's file name, files and control fields, that two builds give the same bytes
# (SOURCE_DATE_EPOCH or not), and lintian; then runs the packages through dpkg in a private
# root (--instdir, --admindir, maintainer scripts outside a chroot) with the base the postinst
# installs into moved by ZELT_RULES_PACKAGE_BASE: install, upgrade to another set, a configure
# that fails on a damaged set (the base unchanged, dpkg --configure -a failing again), removal
# (the base keeps the set), and two packages of different sets replacing each other while
# zelt_flow_check reads the base in a loop (every answer is one set's).
set -euo pipefail

if [[ $# -ne 5 ]]; then
  echo "usage: $0 ZELT_RULES ZELT_FLOW_CHECK SOURCE_DIR TMP ZELT_VERSION" >&2
  exit 2
fi
zelt_rules=$(realpath "$1") flow_check=$(realpath "$2") source_dir=$(realpath "$3")
tmp_root=$4
tools_version=$5

mkdir -p "$tmp_root"
work=$(mktemp -d "$tmp_root/rule-set-package.XXXXXX")
loader_pid=
cleanup() {
  if [[ -n $loader_pid ]]; then kill "$loader_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
cd "$work"

# ---- the sets -------------------------------------------------------------------------------
# A: the sample source (chain 10001 for eval after file_get_contents); B: the same with that
# rule numbered 10009; damaged: A with a truncated .rules, which install refuses.
"$zelt_rules" compile "$source_dir/demo/sample.json" -o set-a >/dev/null
sed 's/\b10001\b/10009/g' "$source_dir/demo/sample.json" >b.json
"$zelt_rules" compile b.json -o set-b >/dev/null
cp -rp set-a set-damaged
head -c 100 set-a/.rules >set-damaged/.rules
answer_of() { ZELT_OPTS_DIR=$1 "$flow_check" eval 'e|k|f|' 2>&1 || true; }
answer_a=$(answer_of set-a) answer_b=$(answer_of set-b)
grep -qx 'CHAIN_ID: 10001' <<<"$answer_a" || { echo "FAIL: set A answers $answer_a" >&2; exit 1; }
grep -qx 'CHAIN_ID: 10009' <<<"$answer_b" || { echo "FAIL: set B answers $answer_b" >&2; exit 1; }

# ---- refusals -------------------------------------------------------------------------------
mkdir out plain
# status | message | arguments after "package"
while IFS='|' read -r want_status want_message args; do
  status=0
  # shellcheck disable=SC2086
  "$zelt_rules" package $args -o out >refusal.out 2>refusal.err || status=$?
  [[ $status == "$want_status" ]] ||
    fail "package $args: status $status, not $want_status: $(cat refusal.err)"
  grep -qF -- "$want_message" refusal.err || fail "package $args: '$(cat refusal.err)' lacks '$want_message'"
  [[ -z $(ls -A out) ]] || fail "package $args left $(ls -A out)"
done <<'EOF_CASES'
1|--name "Demo" is not part of a Debian package name|set-a --name Demo --version 1.0
1|--name "a_b" is not part of a Debian package name|set-a --name a_b --version 1.0
1|--name "a/b" is not part of a Debian package name|set-a --name a/b --version 1.0
1|--name ".a" is not part of a Debian package name|set-a --name .a --version 1.0
1|--version "v1" is not a Debian version|set-a --name demo --version v1
1|--version "1.0-" is not a Debian version|set-a --name demo --version 1.0-
1|--version "1:2.0" is not a Debian version|set-a --name demo --version 1:2.0
1|--version "1/2" is not a Debian version|set-a --name demo --version 1/2
1|--version "1.0_2" is not a Debian version|set-a --name demo --version 1.0_2
1|plain: not a compiled set (no .zelt-compiled|plain --name demo --version 1.0
1|no-such: not a directory|no-such --name demo --version 1.0
2|usage: zelt_rules package|set-a --version 1.0
2|usage: zelt_rules package|set-a --name demo
2|usage: zelt_rules package|set-a --name demo --version 1.0 --name other
2|usage: zelt_rules package|set-a --name demo --version 1.0 --output x
EOF_CASES
# A Maintainer of two lines would add a field to the control file.
status=0
"$zelt_rules" package set-a --name demo --version 1.0 -o out --maintainer $'A <a@example.org>\nEssential: yes' \
  2>refusal.err || status=$?
[[ $status == 1 ]] && grep -qF -- '--maintainer must be one line' refusal.err && [[ -z $(ls -A out) ]] ||
  fail "package --maintainer with a newline: status $status: $(cat refusal.err)"
# A name that looks like an option is still the value of --name.
status=0
"$zelt_rules" package set-a --name -x --version 1.0 -o out 2>refusal.err || status=$?
[[ $status == 1 ]] && grep -qF -- '--name "-x" is not part' refusal.err ||
  fail "package --name -x: status $status: $(cat refusal.err)"

# ---- staging left behind ----------------------------------------------------------------------
# A package into a directory removes the staging of a process that is gone, not that of one
# still running (this shell).
mkdir staged
sh -c 'exit 0' &
gone_pid=$!
wait "$gone_pid"
mkdir "staged/.zelt-package.$gone_pid.abcdef" "staged/.zelt-package.$$.abcdef"
: >"staged/.zelt-package.$gone_pid.abcdef/partial.deb"
"$zelt_rules" package set-a --name demo --version 1.0 -o staged >/dev/null
[[ ! -e staged/.zelt-package.$gone_pid.abcdef ]] || fail "package kept the staging of a process that is gone"
[[ -d staged/.zelt-package.$$.abcdef ]] || fail "package removed the staging of a running process"
[[ $(ls staged) == zelt-rules-demo_1.0_all.deb ]] || fail "staged/ holds $(ls staged)"

# ---- the package ----------------------------------------------------------------------------
package() {  # package SET NAME VERSION OUTDIR [OPTION...]: prints the .deb's path
  local set=$1 name=$2 version=$3 outdir=$4
  shift 4
  mkdir -p "$outdir"
  "$zelt_rules" package "$set" --name "$name" --version "$version" -o "$outdir" "$@"
}
deb=$(package set-a demo 1.0+site~1-2 built --maintainer 'Site Rules <rules@example.org>')
[[ $deb == built/zelt-rules-demo_1.0+site~1-2_all.deb && -f $deb ]] ||
  fail "package printed '$deb'; built/ holds $(ls -A built)"
[[ $(ls -A built) == "zelt-rules-demo_1.0+site~1-2_all.deb" ]] || fail "built/ holds $(ls -A built)"
field() { dpkg-deb -f "$deb" "$1"; }
# field | value
while IFS='|' read -r name want; do
  [[ $(field "$name") == "$want" ]] || fail "the $name field is '$(field "$name")', not '$want'"
done <<EOF_FIELDS
Package|zelt-rules-demo
Version|1.0+site~1-2
Architecture|all
Maintainer|Site Rules <rules@example.org>
Depends|zelt-tools (>= $tools_version)
Conflicts|zelt-rule-set
Provides|zelt-rule-set
Replaces|zelt-rule-set
EOF_FIELDS
dpkg-deb -x "$deb" extracted
diff -r set-a extracted/usr/share/zelt-rules/demo >/dev/null ||
  fail "the package's /usr/share/zelt-rules/demo/ differs from the set: $(diff -r set-a extracted/usr/share/zelt-rules/demo | head -5)"
others=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|/$||' |
  grep -vE '^\.(/usr(/share(/zelt-rules(/demo(/.*)?)?|/doc(/zelt-rules-demo(/copyright|/changelog\.Debian\.gz)?)?)?)?)?$' || true)
[[ -z $others ]] || fail "the package holds more than the set and its documents: $others"
owners=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner | awk '{ print $2 }' | sort -u)
[[ $owners == 0/0 ]] || fail "the package's files belong to $owners, not root"
dpkg-deb -e "$deb" control
[[ -x control/postinst ]] || fail "the package has no executable postinst"
for script in prerm postrm preinst; do
  [[ ! -e control/$script ]] || fail "the package has a $script: removal must leave the set"
done

# The same set and version give the same bytes: again later (the set's files touched), and
# under SOURCE_DATE_EPOCH, whose time every entry then carries.
sleep 1
touch set-a/.rules
again=$(package set-a demo 1.0+site~1-2 again --maintainer 'Site Rules <rules@example.org>')
cmp -s "$deb" "$again" || fail "two packages of the same set and version differ"
epoch1=$(SOURCE_DATE_EPOCH=1700000000 package set-a demo 1.0 epoch1)
epoch2=$(SOURCE_DATE_EPOCH=1700000000 package set-a demo 1.0 epoch2)
cmp -s "$epoch1" "$epoch2" || fail "two packages under the same SOURCE_DATE_EPOCH differ"
times=$(dpkg-deb --fsys-tarfile "$epoch1" | tar -tv --full-time | awk '{ print $4 " " $5 }' | sort -u)
[[ $times == "2023-11-14 22:13:20" ]] || fail "SOURCE_DATE_EPOCH=1700000000 gives entries dated $times"
# lintian over a package with a Debian revision and a native one with the default maintainer.
if ! lintian --fail-on error,warning "$deb" "$epoch1" >lintian.log 2>&1; then
  fail "lintian:"
fi
grep -v '^running with root privileges' lintian.log >&2 || true

# ---- dpkg: install, upgrade, a failing configure, removal ------------------------------------
root=$work/root admin=$work/admin base=$work/base
mkdir -p "$root" "$admin/updates" "$admin/info" "$base"
: >"$admin/status"
: >"$admin/available"
dpkg_private() {  # dpkg in the private root; zelt-tools is not installed there
  PATH=$(dirname "$zelt_rules"):$PATH ZELT_RULES_PACKAGE_BASE=$base \
    dpkg --instdir="$root" --admindir="$admin" --force-script-chrootless --force-not-root --force-depends \
    --log=/dev/null "$@" >>dpkg.log 2>&1
}
state_of() { dpkg-query --admindir="$admin" -W -f '${db:Status-Abbrev}${Version}' "$1" 2>/dev/null || true; }
base_digest() { (cd "$base" && find . -type f ! -name '*lock' -print0 | sort -z | xargs -0r sha256sum); }

v1=$(package set-a demo 1 pkgs)
v2=$(package set-b demo 2 pkgs)
v3=$(package set-damaged demo 3 pkgs)
v4=$(package set-a demo 4 pkgs)
dpkg_private -i "$v1" || fail "dpkg -i of version 1 failed: $(tail -5 dpkg.log)"
[[ $(state_of zelt-rules-demo) == "ii 1" ]] || fail "version 1 is '$(state_of zelt-rules-demo)'"
[[ $(answer_of "$base") == "$answer_a" ]] || fail "after version 1 the base answers $(answer_of "$base")"
[[ -f $root/usr/share/zelt-rules/demo/.rules ]] || fail "version 1 did not unpack its set"

dpkg_private -i "$v2" || fail "dpkg -i of version 2 failed: $(tail -5 dpkg.log)"
[[ $(answer_of "$base") == "$answer_b" ]] || fail "after the upgrade the base answers $(answer_of "$base")"

before=$(base_digest)
status=0
dpkg_private -i "$v3" || status=$?
[[ $status != 0 ]] || fail "dpkg -i of a package with a damaged set succeeded"
[[ $(state_of zelt-rules-demo) == "iF 3" ]] ||
  fail "after the failed configure the package is '$(state_of zelt-rules-demo)', not half-configured"
[[ $(base_digest) == "$before" ]] || fail "the failed configure changed the base"
[[ $(answer_of "$base") == "$answer_b" ]] || fail "after the failed configure the base answers $(answer_of "$base")"
grep -q 'does not restore' dpkg.log || fail "dpkg's output does not give install's reason: $(tail -5 dpkg.log)"
status=0
dpkg_private --configure -a || status=$?
[[ $status != 0 ]] || fail "dpkg --configure -a configured a damaged set"
[[ $(base_digest) == "$before" ]] || fail "dpkg --configure -a changed the base"

dpkg_private -i "$v4" || fail "dpkg -i of version 4 after the failure failed: $(tail -5 dpkg.log)"
[[ $(state_of zelt-rules-demo) == "ii 4" ]] || fail "version 4 is '$(state_of zelt-rules-demo)'"
[[ $(answer_of "$base") == "$answer_a" ]] || fail "after version 4 the base answers $(answer_of "$base")"

before=$(base_digest)
dpkg_private -r zelt-rules-demo || fail "dpkg -r failed: $(tail -5 dpkg.log)"
[[ ! -e $root/usr/share/zelt-rules/demo ]] || fail "removal left /usr/share/zelt-rules/demo"
[[ $(base_digest) == "$before" ]] || fail "removal changed the installed set"
[[ $(answer_of "$base") == "$answer_a" ]] || fail "after removal the base answers $(answer_of "$base")"

# Without ZELT_RULES_PACKAGE_BASE the set goes to the base under the root dpkg was given.
root2=$work/root2 admin2=$work/admin2
mkdir -p "$root2" "$admin2/updates" "$admin2/info"
: >"$admin2/status"
PATH=$(dirname "$zelt_rules"):$PATH dpkg --instdir="$root2" --admindir="$admin2" \
  --force-script-chrootless --force-not-root --force-depends --log=/dev/null -i "$v1" >>dpkg.log 2>&1 ||
  fail "dpkg -i under a second root failed: $(tail -5 dpkg.log)"
[[ $(answer_of "$root2/usr/share/zelt-php-opts") == "$answer_a" ]] ||
  fail "under DPKG_ROOT the set is not in the root's base: $(answer_of "$root2/usr/share/zelt-php-opts")"

# ---- two rule-set packages replace each other under a reading loader -------------------------
alpha=$(package set-a alpha 1 pkgs)
beta=$(package set-b beta 1 pkgs)
dpkg_private -i "$alpha" || fail "dpkg -i alpha failed: $(tail -5 dpkg.log)"
: >answers
(
  for _ in $(seq 1 20000); do
    [[ -e stop-loader ]] && break
    answer_of "$base" >>answers
    echo '--' >>answers
  done
) &
loader_pid=$!
# dpkg refuses the second package while the first is installed; apt removes the first (its set
# stays in the base) and then installs the second, as done here.
for round in 1 2 3; do
  for pair in "alpha beta" "beta alpha"; do
    read -r old new <<<"$pair"
    new_deb=$alpha
    [[ $new == beta ]] && new_deb=$beta
    status=0
    dpkg_private -i "$new_deb" || status=$?
    [[ $status != 0 ]] || fail "round $round: dpkg installed $new beside $old"
    [[ $(state_of "zelt-rules-$old") == "ii 1" ]] || fail "round $round: $old is '$(state_of "zelt-rules-$old")'"
    dpkg_private -r "zelt-rules-$old" || fail "round $round: dpkg -r $old failed: $(tail -5 dpkg.log)"
    dpkg_private -i "$new_deb" || fail "round $round: dpkg -i $new failed: $(tail -5 dpkg.log)"
    [[ $(state_of "zelt-rules-$new") == "ii 1" ]] || fail "round $round: $new is '$(state_of "zelt-rules-$new")'"
  done
done
[[ $(answer_of "$base") == "$answer_a" ]] || fail "after the rounds the base answers $(answer_of "$base")"
: >stop-loader
wait "$loader_pid" || true
loader_pid=
python3 - "$answer_a" "$answer_b" answers <<'EOF_PY' || fail "the loader saw an answer of neither set"
import sys
a, b, path = sys.argv[1], sys.argv[2], sys.argv[3]
answers = open(path).read().split("--\n")[:-1]
bad = [x for x in answers if x.rstrip("\n") not in (a, b)]
print(f"{len(answers)} answers read during the replacements, {len(bad)} of neither set",
      file=sys.stderr)
if bad or not answers:
    print("first:", bad[:1], file=sys.stderr)
    sys.exit(1)
EOF_PY

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) of the rule-set package failed" >&2
  exit 1
fi
echo "zelt_rules package: refusals, files, control fields, reproducibility, lintian, dpkg life: ok"
