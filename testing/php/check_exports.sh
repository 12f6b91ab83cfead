#!/usr/bin/env bash
# zelt.so exports its module entry and nothing else, and its dynamic symbol table names none
# of the library's own symbols (defined or wanted): they are linked in and kept local.
#
#   check_exports.sh ZELT_SO
set -euo pipefail
so=$1
defined=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
if [ "$defined" != "get_module" ]; then
  echo "zelt.so exports more than get_module:" >&2
  echo "$defined" >&2
  exit 1
fi
if nm -D "$so" | awk '{print $NF}' |
   grep -E '^(zelt_|brp_|map_|match_|rev_|stat_wrap|mmapdumpfile|dumper|global_copy|empty_root)' >&2; then
  echo "zelt.so's dynamic symbol table names library symbols (above)" >&2
  exit 1
fi
# The library's names are in the module, as local symbols.
if ! nm "$so" | grep ' t zelt_check_call$' >/dev/null; then
  echo "zelt.so holds no local zelt_check_call: is the library linked in?" >&2
  exit 1
fi
echo "zelt.so exports get_module only"
