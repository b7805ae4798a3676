#!/usr/bin/env bash
# The library's exports are its product: exactly the five names, undecorated,
# from libbrenlo.so here and from brenlo.dll cross-built with mingw-w64.
# usage: check-exports.sh LIBBRENLO_SO BRENLO_SOURCE_DIR WORK_DIR CMAKE GENERATOR
set -euo pipefail
so=$1 source=$2 work=$3 cmake=$4 generator=$5
expected=$'card_read\ncard_write\ncomm_close\ncomm_open\ncrc'
status=0

so_exports=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
if [ "$so_exports" != "$expected" ]; then
  echo "libbrenlo.so exports:"; echo "$so_exports"; status=1
fi

"$cmake" -S "$source" -B "$work" -G "$generator" \
  -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64.cmake" >"$work.log" 2>&1 ||
  { cat "$work.log"; exit 1; }
"$cmake" --build "$work" >>"$work.log" 2>&1 || { cat "$work.log"; exit 1; }
dll=$work/brenlo.dll
[ -f "$dll" ] || { echo "no brenlo.dll in $work"; exit 1; }

dump=$(x86_64-w64-mingw32-objdump -p "$dll")
dll_exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {on=0} on {print $NF}' <<<"$dump" | sort)
if [ "$dll_exports" != "$expected" ]; then
  echo "brenlo.dll exports:"; echo "$dll_exports"; status=1
fi
# Deployed alone beside the program: no compiler runtime DLL may be needed.
if grep -Ei 'DLL Name: *(libstdc|libgcc|libwinpthread)' <<<"$dump"; then status=1; fi

[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
