#!/usr/bin/env bash
# The library's exports are its product: exactly the five names, undecorated,
# from libbrenlo.so here and from brenlo.dll cross-built with mingw-w64 for
# 64-bit and for 32-bit Windows (the programs that load such drivers are mostly
# 32-bit), neither needing a compiler runtime DLL beside it.
# usage: check-exports.sh LIBBRENLO_SO BRENLO_SOURCE_DIR WORK_DIR CMAKE GENERATOR
set -euo pipefail
so=$1 source=$2 work=$3 cmake=$4 generator=$5
expected=$'card_read\ncard_write\ncomm_close\ncomm_open\ncrc'
status=0

so_exports=$(nm -D --defined-only "$so" | awk '$2 ~ /^[TtWw]$/ {print $3}' | sort)
if [ "$so_exports" != "$expected" ]; then
  echo "libbrenlo.so exports:"; echo "$so_exports"; status=1
fi

# toolchain file, objdump prefix, PE format, build folder
for target in "mingw-w64 x86_64 pei-x86-64 $work-win64" "mingw-w64-i686 i686 pei-i386 $work-win32"; do
  read -r toolchain triplet format dir <<<"$target"
  "$cmake" -S "$source" -B "$dir" -G "$generator" -DQUARVEL_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$source/cmake/$toolchain.cmake" >"$dir.log" 2>&1 ||
    { cat "$dir.log"; exit 1; }
  "$cmake" --build "$dir" >>"$dir.log" 2>&1 || { cat "$dir.log"; exit 1; }
  dll=$dir/brenlo.dll
  [ -f "$dll" ] || { echo "no brenlo.dll in $dir"; exit 1; }

  objdump=$triplet-w64-mingw32-objdump
  "$objdump" -f "$dll" | grep -q "file format $format" || { echo "$dll is not $format"; status=1; }
  dump=$("$objdump" -p "$dll")
  dll_exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {on=0} on {print $NF}' <<<"$dump" | sort)
  if [ "$dll_exports" != "$expected" ]; then
    echo "brenlo.dll ($triplet) exports:"; echo "$dll_exports"; status=1
  fi
  # Deployed alone beside the program: no compiler runtime DLL may be needed.
  if grep -Ei 'DLL Name: *(libstdc|libgcc|libwinpthread)' <<<"$dump"; then
    echo "brenlo.dll ($triplet) needs a compiler runtime DLL"; status=1
  fi
done

[ $status -eq 0 ] && echo "1 passed, 0 failed" || echo "0 passed, 1 failed"
exit $status
