#!/usr/bin/env bash
# The installed copy of the library, used the way a program outside this tree uses it.
#
#   installed_copy_test.sh BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER CXX_COMPILER CMAKE TMP VERSION
#
# Installs BUILD_DIR into a prefix in a private directory under TMP and checks the installed
# files: the library (libzelt.so.VERSION), its SONAME and links, its exported names against
# libzelt.map, the headers, both manual pages, zelt.pc and the CMake package. Then it builds
# small programs against that prefix only (C with pkg-config, shared and static; C++ and C
# through find_package(zelt), shared and static, from a project with C and C++ and from a
# project with C alone), runs each against a database compiled by the installed zelt_rules, and
# runs the installed command on it.
set -euo pipefail

if [[ $# -ne 8 ]]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR LIBDIR C_COMPILER CXX_COMPILER CMAKE TMP VERSION" >&2
  exit 2
fi
build_dir=$1 source_dir=$2 libdir_rel=$3 cc=$4 cxx=$5 cmake=$6 tmp_root=$7 version=$8
consumer_src=$source_dir/testing/packaging/consumer
c_only_consumer_src=$source_dir/testing/packaging/consumer_c
real=libzelt.so.$version

mkdir -p "$tmp_root"
work=$(mktemp -d "$tmp_root/installed-copy.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
libdir=$prefix/$libdir_rel
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a command quietly; shows its output and stops the test when it fails.
run_or_stop() {
  local what=$1 log
  shift
  log=$work/$(echo "$what" | tr -c 'a-zA-Z0-9\n' '_').log
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "FAIL: $what" >&2
    exit 1
  fi
}

# ---- the installed files --------------------------------------------------------------------
run_or_stop "cmake --install" "$cmake" --install "$build_dir" --prefix "$prefix"

[[ -f $libdir/$real && ! -L $libdir/$real ]] ||
  fail "no library file $libdir/$real"
[[ $(readlink "$libdir/libzelt.so.1" 2>/dev/null) == "$real" ]] ||
  fail "libzelt.so.1 is not a link to $real"
[[ $(readlink "$libdir/libzelt.so" 2>/dev/null) == libzelt.so.1 ]] ||
  fail "libzelt.so is not a link to libzelt.so.1"
[[ -f $libdir/libzelt.a ]] || fail "no static library $libdir/libzelt.a"
[[ -x $prefix/bin/zelt_flow_check ]] || fail "no command $prefix/bin/zelt_flow_check"
[[ -x $prefix/bin/zelt_rules ]] || fail "no command $prefix/bin/zelt_rules"
for page in zelt_flow_check zelt_rules; do
  gzip -t "$prefix/share/man/man1/$page.1.gz" 2>/dev/null ||
    fail "no compressed manual page share/man/man1/$page.1.gz"
done
[[ ! -e $prefix/share/doc ]] || fail "a plain installation holds the packages' share/doc"
[[ ! -e $prefix/share/zelt-php-opts ]] ||
  fail "a plain installation makes the packages' base directory (the library never reads it)"
if ! diff <(cd "$source_dir/include/zelt" && ls) <(cd "$prefix/include/zelt" && ls) >&2; then
  fail "the installed headers differ from include/zelt"
fi

soname=$(readelf -d "$libdir/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == libzelt.so.1 ]] || fail "SONAME is '$soname', not libzelt.so.1"
for f in "$libdir/$real" "$prefix/bin/zelt_flow_check" "$prefix/bin/zelt_rules"; do
  if readelf -d "$f" | grep -qE '\((RPATH|RUNPATH)\)'; then fail "$f keeps a run path"; fi
done

# The installed library exports exactly the names of libzelt.map, each in version ZELT_1.
map_names=$(sed -n '/global:/,/local:/p' "$source_dir/libzelt.map" |
  sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*;[[:space:]]*$/\1/p' | sort)
lib_names=$(nm -D --defined-only "$libdir/$real" |
  awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort)
[[ $(echo "$map_names" | wc -l) -gt 100 ]] || fail "libzelt.map lists too few names"
if ! diff <(echo "$map_names") <(echo "$lib_names") >&2; then
  fail "the installed library's exports differ from libzelt.map (< listed only, > exported only)"
fi
unversioned=$(nm -D --defined-only --with-symbol-versions "$libdir/$real" |
  awk '$2 != "A" && $3 !~ /@@ZELT_1$/' | head -5)
[[ -z $unversioned ]] || fail "names outside version ZELT_1: $unversioned"

# ---- pkg-config -----------------------------------------------------------------------------
export PKG_CONFIG_PATH=$libdir/pkgconfig
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR
[[ $(pkg-config --modversion zelt) == "$version" ]] ||
  fail "pkg-config --modversion zelt is not $version"
[[ $(pkg-config --variable=prefix zelt) == "$prefix" ]] ||
  fail "zelt.pc names prefix $(pkg-config --variable=prefix zelt), not $prefix"

# ---- a database and the programs that use it ------------------------------------------------
db=$work/db
run_or_stop "compiling the database" "$prefix/bin/zelt_rules" compile \
  "$source_dir/testing/packaging/consumer_db.json" -o "$db"
: >"$db/.zelt-lock"

# The program runs and loads libzelt.so.1 from the installed copy (or none, when static).
run_consumer() {
  local program=$1 linked=$2 resolved
  resolved=$(LD_LIBRARY_PATH=$libdir ldd "$program" | awk '$1 == "libzelt.so.1" { print $3 }')
  if [[ $linked == shared ]]; then
    [[ $(realpath -m "$resolved") == $(realpath "$libdir/$real") ]] ||
      fail "$(basename "$program") loads libzelt.so.1 from '$resolved'"
  else
    [[ -z $resolved ]] || fail "$(basename "$program") needs libzelt.so.1 though linked statically"
  fi
  if ! LD_LIBRARY_PATH=$libdir "$program" "$db" >"$work/run.log" 2>&1; then
    cat "$work/run.log" >&2
    fail "$(basename "$program") gave other verdicts than expected"
  fi
}

# C, with the flags pkg-config gives; statically with those of --static (Libs.private,
# Requires.private) and the archive in place of the shared library.
c_flags=(-std=c11 -pedantic -Wall -Wextra -Werror)
read -r -a pc_shared <<<"$(pkg-config --cflags --libs zelt)"
run_or_stop "C program with pkg-config" \
  "$cc" "${c_flags[@]}" "$consumer_src/consumer.c" -o "$work/consumer_c" "${pc_shared[@]}"
run_consumer "$work/consumer_c" shared
read -r -a pc_static <<<"$(pkg-config --static --cflags --libs zelt)"
for i in "${!pc_static[@]}"; do
  if [[ ${pc_static[$i]} == -lzelt ]]; then pc_static[$i]=-l:libzelt.a; fi
done
run_or_stop "static C program with pkg-config --static" \
  "$cc" "${c_flags[@]}" "$consumer_src/consumer.c" -o "$work/consumer_c_static" "${pc_static[@]}"
run_consumer "$work/consumer_c_static" static

# C++ (and C) through find_package(zelt), nothing but the installed prefix to look in.
consumer_build=$work/consumer-build
run_or_stop "configuring the find_package(zelt) project" \
  "$cmake" -S "$consumer_src" -B "$consumer_build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
zelt_dir=$(sed -n 's/^zelt_DIR:PATH=//p' "$consumer_build/CMakeCache.txt")
[[ $zelt_dir == "$libdir/cmake/zelt" ]] || fail "find_package(zelt) found '$zelt_dir'"
run_or_stop "building the find_package(zelt) project" "$cmake" --build "$consumer_build"
run_consumer "$consumer_build/consumer_cxx" shared
run_consumer "$consumer_build/consumer_cxx_static" static
run_consumer "$consumer_build/consumer_c_static" static

# A project that enables C alone: zelt::zelt_static names the C++ runtime it needs, since no C++
# linker is there to add it.
c_only_build=$work/c-only-consumer-build
run_or_stop "configuring the C-only find_package(zelt) project" \
  "$cmake" -S "$c_only_consumer_src" -B "$c_only_build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
if grep -q '^CMAKE_CXX_COMPILER' "$c_only_build/CMakeCache.txt"; then
  fail "the C-only project has C++ enabled"
fi
run_or_stop "building the C-only find_package(zelt) project" "$cmake" --build "$c_only_build"
run_consumer "$c_only_build/c_only_consumer" shared
run_consumer "$c_only_build/c_only_consumer_static" static

# The installed command on the same database.
expected=$'RECOGNIZER: 4\nCHAIN_ID: 10001\nRESULT: 1'
got=$(ZELT_OPTS_DIR=$db "$prefix/bin/zelt_flow_check" eval 'e|k|f|' 2>&1) ||
  fail "the installed zelt_flow_check failed: $got"
[[ $got == "$expected" ]] || fail "the installed zelt_flow_check printed: $got"

if [[ $failures -ne 0 ]]; then
  echo "$failures check(s) of the installed copy failed" >&2
  exit 1
fi
echo "the installed copy: files, SONAME, exports, pkg-config, find_package(zelt) (C and C++," \
  "C alone), programs: ok"
