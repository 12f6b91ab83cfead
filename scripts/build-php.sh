#!/usr/bin/env bash
# Builds the PHP extension zelt.so with phpize against a CMake build tree of the library:
#
#   scripts/build-php.sh BUILD_DIR [OUT_DIR]
#
# php/ is copied into OUT_DIR (BUILD_DIR/php by default), so that phpize, configure and make
# write nothing into the source tree. configure runs again when config.m4 changed; the module
# is linked again when libzelt.a is newer than it. Prints the path of zelt.so last.
#
# A sanitizer build tree (ZELT_SANITIZE) is refused: its archive needs the sanitizer runtime
# loaded first, and Debian's PHP opens extensions with RTLD_DEEPBIND, which that runtime
# refuses.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [OUT_DIR]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=$(cd "$1" && pwd)
out_dir=${2:-$build_dir/php}
jobs=${JOBS:-4}

for tool in phpize php-config; do
  if ! command -v "$tool" >/dev/null; then
    echo "$0: $tool is missing: install php8.2-dev (scripts/install-deps.sh)" >&2
    exit 1
  fi
done
if [ ! -r "$build_dir/libzelt.a" ]; then
  echo "$0: $build_dir/libzelt.a is missing: build the library first (make build)" >&2
  exit 1
fi

if grep -q '^ZELT_SANITIZE:BOOL=ON' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  echo "$0: $build_dir is a sanitizer build; PHP cannot load a module built from it" >&2
  exit 1
fi

mkdir -p "$out_dir"
cp -p "$source_dir"/php/*.c "$source_dir"/php/*.h "$source_dir"/php/config.m4 \
      "$source_dir"/php/zelt.map "$out_dir"/
rm -rf "$out_dir/tests"
cp -rp "$source_dir/php/tests" "$out_dir/tests"
cd "$out_dir"

if [ ! -f Makefile ] || [ config.m4 -nt Makefile ] || [ ! -f .zelt-configured ] ||
   [ "$(cat .zelt-configured)" != "$build_dir" ]; then
  phpize >phpize.log 2>&1 || { cat phpize.log >&2; exit 1; }
  ./configure --with-zelt="$build_dir" >configure.log 2>&1 || { tail -20 configure.log >&2; exit 1; }
  echo "$build_dir" >.zelt-configured
fi
if [ -f modules/zelt.so ] && [ "$build_dir/libzelt.a" -nt modules/zelt.so ]; then
  rm -f zelt.la modules/zelt.so .libs/zelt.so
fi
make -j "$jobs" >make.log 2>&1 || { cat make.log >&2; exit 1; }
grep -E 'warning|error' make.log >&2 || true
echo "$out_dir/modules/zelt.so"
