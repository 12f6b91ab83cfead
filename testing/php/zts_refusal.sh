#!/usr/bin/env bash
# configure stops with a clear message on a thread-safe PHP. Debian's PHP is not thread-safe,
# so ZTS is defined on the command line, as php_config.h of a ZTS build defines it.
#
#   zts_refusal.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zelt-zts-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cp -r "$1/php/." "$tmp/"
cd "$tmp"
phpize >/dev/null 2>&1
if ./configure --with-zelt="$2" CPPFLAGS=-DZTS >configure.log 2>&1; then
  echo "configure accepted a thread-safe PHP" >&2
  exit 1
fi
if ! grep -q 'zelt needs a non-thread-safe PHP' configure.log; then
  echo "configure failed without the thread-safety message:" >&2
  tail -5 configure.log >&2
  exit 1
fi
# The same configure without ZTS succeeds: the refusal comes from the check, not the set-up.
./configure --with-zelt="$2" >configure.log 2>&1 || { tail -5 configure.log >&2; exit 1; }
echo "a thread-safe PHP is refused at configure"
