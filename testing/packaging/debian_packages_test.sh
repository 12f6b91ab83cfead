#!/usr/bin/env bash
# The Debian packages of the build, made with cpack into a private directory under TMP.
#
#   debian_packages_test.sh CPACK BUILD_DIR DEB_VERSION TMP [SOURCE_DIR PHP_VERSION PHPAPI EXT_DIR]
#
# With the PHP arguments, php<PHP_VERSION>-zelt is checked too: zelt.so in EXT_DIR (loadable,
# exporting get_module only), mods-available/zelt.ini as a conffile with every zelt.* entry of
# SOURCE_DIR/php/zelt.c commented with its default, its dependencies (the PHP API, zelt-tools,
# the runtime libraries, not libzelt1), and its maintainer scripts run with a stand-in for the
# PHP packages' helper (enable on configure, disable on removal, links gone on purge).
#
# Checks each package's files (zelt-tools with both manual pages, the installed base directory
# it owns, the guides and the sample source), its dependencies (computed by dpkg-shlibdeps for
# the library and the command, the development package pinned to the library's exact version),
# the library's shlibs, symbols and ldconfig trigger, and what the postrm of zelt-tools does with
# the base on purge (run on a directory of its own), then runs lintian over the three packages:
# an error or a warning that is not overridden fails the test.
set -euo pipefail

if [[ $# -ne 4 && $# -ne 8 ]]; then
  echo "usage: $0 CPACK BUILD_DIR DEB_VERSION TMP [SOURCE_DIR PHP_VERSION PHPAPI EXT_DIR]" >&2
  exit 2
fi
cpack=$1 build_dir=$2 version=$3 tmp_root=$4
source_dir=${5:-} php_version=${6:-} phpapi=${7:-} ext_dir=${8:-}

mkdir -p "$tmp_root"
work=$(mktemp -d "$tmp_root/debian-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
runtime=$work/libzelt1_${version}_${arch}.deb
dev=$work/libzelt-dev_${version}_${arch}.deb
tools=$work/zelt-tools_${version}_${arch}.deb
php_deb=
debs=("$runtime" "$dev" "$tools")
if [[ -n $php_version ]]; then
  php_deb=$work/php${php_version}-zelt_${version}_${arch}.deb
  debs+=("$php_deb")
fi
for deb in "${debs[@]}"; do
  [[ -f $deb ]] || { echo "FAIL: cpack made no $(basename "$deb")" >&2; ls "$work" >&2; exit 1; }
done

# ---- files ----------------------------------------------------------------------------------
files_of() { dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./|/|'; }
# expect_files DEB PATH... : every PATH is in DEB
expect_files() {
  local deb=$1 listing
  shift
  listing=$(files_of "$deb")
  for path in "$@"; do
    grep -qxF "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}
# expect_no_files DEB REGEX : no path of DEB matches REGEX
expect_no_files() {
  local unwanted
  unwanted=$(files_of "$1" | grep -E "$2" || true)
  [[ -z $unwanted ]] || fail "$(basename "$1") holds $unwanted"
}
lib=/usr/lib/$multiarch
for pair in "$runtime libzelt1" "$dev libzelt-dev" "$tools zelt-tools"; do
  read -r deb name <<<"$pair"
  expect_files "$deb" "/usr/share/doc/$name/copyright" "/usr/share/doc/$name/changelog.Debian.gz"
done
expect_files "$runtime" "$lib/libzelt.so.1" "$lib/libzelt.so.${version%-*}"
expect_no_files "$runtime" '^/usr/(include|bin)/|\.a$|\.so$|pkgconfig'
expect_files "$dev" "$lib/libzelt.so" "$lib/libzelt.a" "$lib/pkgconfig/zelt.pc" \
  "$lib/cmake/zelt/zeltConfig.cmake" "$lib/cmake/zelt/zeltConfigVersion.cmake" \
  /usr/include/zelt/zelt.h /usr/include/zelt/chain.h
expect_no_files "$dev" '\.so\.1|^/usr/bin/'
expect_files "$tools" /usr/bin/zelt_flow_check /usr/share/man/man1/zelt_flow_check.1.gz \
  /usr/bin/zelt_rules /usr/share/man/man1/zelt_rules.1.gz /usr/share/zelt-php-opts/ \
  /usr/share/doc/zelt-tools/examples/sample.json
# The guides, compressed when above 4 KiB as dh_compress would compress them.
tools_files=$(files_of "$tools")
for doc in writing-rules.md rule-source.md; do
  grep -qxE "/usr/share/doc/zelt-tools/$doc(\.gz)?" <<<"$tools_files" ||
    fail "zelt-tools lacks /usr/share/doc/zelt-tools/$doc (or $doc.gz)"
done
dpkg-deb --fsys-tarfile "$tools" | tar -tv | awk '$NF ~ /^\.\/usr\/share\/doc\/zelt-tools\/[^/]*\.md$/ && $3 > 4096 { print $NF }' |
  while read -r big; do echo "FAIL: zelt-tools holds $big uncompressed, above 4 KiB" >&2; exit 1; done ||
  fail "zelt-tools holds an uncompressed guide above 4 KiB"
# The base directory is an empty directory of root's that every user may read.
base_entry=$(dpkg-deb --fsys-tarfile "$tools" | tar -tv --numeric-owner |
  awk '$NF == "./usr/share/zelt-php-opts/" { print $1, $2 }')
[[ $base_entry == "drwxr-xr-x 0/0" ]] ||
  fail "zelt-tools has /usr/share/zelt-php-opts/ as '$base_entry', not drwxr-xr-x 0/0"
base_content=$(files_of "$tools" | grep '^/usr/share/zelt-php-opts/.' || true)
[[ -z $base_content ]] || fail "zelt-tools ships files in the installed base: $base_content"
for other in "$runtime" "$dev"; do
  expect_no_files "$other" '^/usr/share/zelt-php-opts/'
done
expect_no_files "$tools" '^/usr/lib/|^/usr/include/'
pc_prefix=$(dpkg-deb --fsys-tarfile "$dev" | tar -xO ".$lib/pkgconfig/zelt.pc" | sed -n 's/^prefix=//p')
[[ $pc_prefix == /usr ]] || fail "zelt.pc of libzelt-dev has prefix '$pc_prefix'"

# ---- dependencies ---------------------------------------------------------------------------
# expect_depends DEB PACKAGE... : the Depends field of DEB names every PACKAGE (with its
# version constraint when one is given)
expect_depends() {
  local deb=$1 depends
  shift
  depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//')
  for want in "$@"; do
    grep -qE "^${want}( \\(|\$)" <<<"$depends" ||
      fail "$(basename "$deb") does not depend on '$want': $(dpkg-deb -f "$deb" Depends)"
  done
}
expect_depends "$runtime" libc6 libpcre3 libhyperscan5 libssl3
expect_depends "$dev" "libzelt1 \\(= ${version//./\\.}\\)" libpcre3-dev libssl-dev libhyperscan-dev
expect_depends "$tools" libc6 libpcre3 libhyperscan5 libssl3

control=$work/libzelt1-control
dpkg-deb -e "$runtime" "$control"
grep -qE '^libzelt 1 libzelt1( |$)' "$control/shlibs" 2>/dev/null ||
  fail "libzelt1 has no shlibs line for libzelt.so.1"
grep -qx 'activate-noawait ldconfig' "$control/triggers" 2>/dev/null ||
  fail "libzelt1 does not activate the ldconfig trigger"
grep -qx 'libzelt.so.1 libzelt1 #MINVER#' "$control/symbols" 2>/dev/null ||
  fail "libzelt1 has no symbols file for libzelt.so.1"

# ---- the postrm of zelt-tools ---------------------------------------------------------------
# Run on a base of its own: on purge it removes the base when nothing but the tools' lock files
# is left in it, and keeps an installed set; on remove it leaves the base to dpkg.
tools_control=$work/zelt-tools-control
dpkg-deb -e "$tools" "$tools_control"
if [[ ! -x $tools_control/postrm ]]; then
  fail "zelt-tools has no executable postrm"
else
  grep -qx 'base=/usr/share/zelt-php-opts' "$tools_control/postrm" ||
    fail "the postrm of zelt-tools does not name the base /usr/share/zelt-php-opts"
  postrm_on() {  # postrm_on BASE ARG...: the postrm with its base moved to BASE
    sed "s|^base=.*|base=$1|" "$tools_control/postrm" >"$work/postrm-under-test"
    shift
    sh "$work/postrm-under-test" "$@"
  }
  trial=$work/postrm-base
  mkdir "$trial" && : >"$trial/.zelt-lock" && : >"$trial/.zelt-set-lock"
  postrm_on "$trial" remove || fail "the postrm fails on remove"
  [[ -d $trial ]] || fail "the postrm removed the base on remove"
  postrm_on "$trial" purge || fail "the postrm fails on purge"
  [[ ! -e $trial ]] || fail "the postrm left a base holding only lock files on purge"
  mkdir "$trial" && : >"$trial/.zelt-lock" && : >"$trial/.rules"
  postrm_on "$trial" purge || fail "the postrm fails on purge of a base with a set"
  [[ -f $trial/.rules && -f $trial/.zelt-lock ]] || fail "the postrm removed an installed set"
  postrm_on "$work/no-such-base" purge || fail "the postrm fails on purge without a base"
fi

# ---- php<PHP_VERSION>-zelt ------------------------------------------------------------------
if [[ -n $php_deb ]]; then
  php_pkg=php${php_version}-zelt
  ini=/etc/php/$php_version/mods-available/zelt.ini
  expect_files "$php_deb" "$ext_dir/zelt.so" "$ini" \
    "/usr/share/doc/$php_pkg/copyright" "/usr/share/doc/$php_pkg/changelog.Debian.gz"
  expect_no_files "$php_deb" '^/usr/(bin|include)/|^/usr/share/zelt-php-opts/|libzelt'
  expect_depends "$php_deb" "phpapi-$phpapi" "php-common \\(>= 1:81~\\)" "zelt-tools \\(= ${version//./\\.}\\)" \
    libc6 libpcre3 libhyperscan5 libssl3
  dpkg-deb -f "$php_deb" Depends | grep -q libzelt1 &&
    fail "$php_pkg depends on libzelt1: $(dpkg-deb -f "$php_deb" Depends)"
  php_root=$work/php-root
  dpkg-deb -x "$php_deb" "$php_root"
  php_control=$work/php-control
  dpkg-deb -e "$php_deb" "$php_control"
  grep -qxF "$ini" "$php_control/conffiles" 2>/dev/null || fail "$ini is not a conffile of $php_pkg"

  # The ini file: a priority, the module, and every entry of the extension commented out with
  # the default the extension declares.
  ini_text=$(cat "$php_root$ini")
  grep -qE '^; priority=[0-9]+$' <<<"$ini_text" || fail "$ini has no '; priority=' line"
  grep -qx 'extension=zelt.so' <<<"$ini_text" || fail "$ini does not load zelt.so"
  grep -E '^[^;]*zelt\.[a-z_]+ *=' <<<"$ini_text" && fail "$ini sets a zelt.* entry"
  entries=$(tr -d '\n' <"$source_dir/php/zelt.c" |
    grep -oE 'STD_PHP_INI_(ENTRY|BOOLEAN)\("zelt\.[a-z_]+", *"[^"]*"' |
    sed -E 's/.*\("(zelt\.[a-z_]+)", *"([^"]*)"/\1=\2/')
  [[ $(wc -l <<<"$entries") -ge 5 ]] || fail "found too few ini entries in php/zelt.c: $entries"
  while IFS='=' read -r name default; do
    grep -qE "^;${name//./\\.} =( ${default//./\\.})?\$" <<<"$ini_text" &&
      grep -qxE ";${name//./\\.} =${default:+ }${default//./\\.}" <<<"$ini_text" ||
      fail "$ini does not have '${name} = ${default}' commented out"
  done <<<"$entries"

  # The packaged module loads into this PHP and exports its module entry only.
  # (No set is installed in the base it reads: its start-up warning goes to stderr.)
  loaded=$(php -n -d display_errors=stderr -d "extension=$php_root$ext_dir/zelt.so" \
    -r 'echo extension_loaded("zelt") ? "yes" : "no";' 2>/dev/null) || true
  [[ $loaded == yes ]] || fail "the packaged zelt.so does not load: $loaded"
  exported=$(nm -D --defined-only "$php_root$ext_dir/zelt.so" | awk '{ print $NF }' | sort -u)
  [[ $exported == get_module ]] || fail "the packaged zelt.so exports: $exported"

  # The maintainer scripts, with the PHP packages' helper replaced by one that records what it
  # is asked, stand-ins for phpenmod and phpdismod, and the conf.d links under a root of the
  # test's own.
  stubs=$work/php-stubs
  mkdir -p "$stubs/bin" "$stubs/none"
  printf '#!/bin/sh\nexit 0\n' >"$stubs/bin/phpenmod"
  cp "$stubs/bin/phpenmod" "$stubs/bin/phpdismod"
  chmod +x "$stubs/bin/phpenmod" "$stubs/bin/phpdismod"
  printf 'php_invoke() { echo "$*" >>"%s"; }\n' "$stubs/calls" >"$stubs/helper"
  confroot=$work/php-conf
  run_php_script() {  # run_php_script SCRIPT PATHDIR ARG...: the calls it made, one per line
    local script=$1 pathdir=$2
    shift 2
    sed -e "s|^helper=.*|helper=$stubs/helper|" -e "s|^confroot=.*|confroot=$confroot|" \
      -e "s|^inifile=.*|inifile=$confroot/mods-available/zelt.ini|" \
      "$php_control/$script" >"$work/php-script-under-test"
    rm -f "$stubs/calls"
    PATH=$pathdir:/usr/bin:/bin sh "$work/php-script-under-test" "$@" ||
      fail "the $script of $php_pkg fails on $*"
    cat "$stubs/calls" 2>/dev/null || true
  }
  for script in postinst prerm postrm; do
    [[ -x $php_control/$script ]] || fail "$php_pkg has no executable $script"
    grep -qx 'helper=/usr/lib/php/php-maintscript-helper' "$php_control/$script" ||
      fail "the $script of $php_pkg does not use /usr/lib/php/php-maintscript-helper"
  done
  # script ARGS | expected calls (with phpenmod and phpdismod present)
  while IFS='|' read -r script args want; do
    # shellcheck disable=SC2086
    got=$(run_php_script "$script" "$stubs/bin" $args)
    [[ $got == "$want" ]] || fail "$script $args of $php_pkg asked '$got', not '$want'"
    # shellcheck disable=SC2086
    got=$(run_php_script "$script" "$stubs/none" $args)
    [[ -z $got ]] || fail "$script $args of $php_pkg asked '$got' without phpenmod/phpdismod"
  done <<EOF_CASES
postinst|configure|enmod $php_version ALL zelt
postinst|configure $version|enmod $php_version ALL zelt
postinst|abort-upgrade $version|
prerm|remove|dismod $php_version ALL zelt
prerm|upgrade $version|
postrm|remove|
postrm|upgrade $version|
postrm|purge|dismod $php_version ALL zelt
EOF_CASES
  # On purge the links to zelt.ini go, others stay.
  mkdir -p "$confroot/mods-available" "$confroot/cli/conf.d"
  : >"$confroot/mods-available/zelt.ini" && : >"$confroot/mods-available/other.ini"
  ln -s "$confroot/mods-available/zelt.ini" "$confroot/cli/conf.d/20-zelt.ini"
  ln -s "$confroot/mods-available/other.ini" "$confroot/cli/conf.d/20-other.ini"
  run_php_script postrm "$stubs/bin" remove >/dev/null
  [[ -L $confroot/cli/conf.d/20-zelt.ini ]] || fail "the postrm of $php_pkg removed a link on remove"
  run_php_script postrm "$stubs/bin" purge >/dev/null
  [[ ! -L $confroot/cli/conf.d/20-zelt.ini ]] || fail "the postrm of $php_pkg left the conf.d link on purge"
  [[ -L $confroot/cli/conf.d/20-other.ini ]] || fail "the postrm of $php_pkg removed another module's link"
fi

# ---- lintian --------------------------------------------------------------------------------
if ! lintian --fail-on error,warning "${debs[@]}" >"$work/lintian.log" 2>&1; then
  fail "lintian:"
fi
grep -v '^running with root privileges' "$work/lintian.log" >&2 || true

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) of the Debian packages failed" >&2
  exit 1
fi
echo "libzelt1, libzelt-dev, zelt-tools${php_deb:+, php${php_version}-zelt} $version: files, dependencies, control files, lintian: ok"
