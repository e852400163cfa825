#!/usr/bin/env bash
# Links the kit's smoke test by each line of the integration guide's table "Linking it",
# as written there, and runs it: on Windows (under Wine, 32-bit and 64-bit, from the
# release zip) by MinGW's import library with FK_USING_DLL, by the static library with a
# C++ linker, and by each MSVC import library instead of MinGW's own (the library names
# each export as the DLL has it, with the decoration of its platform: __imp__fk_begin in
# 32-bit, __imp_fk_begin in 64-bit); natively (from an install) by pkg-config and by the
# static library with -lcrypto and a C++ linker. The CMake line is tests/consumer.sh's.
#   tests/link_lines.sh RELEASE-ZIP NATIVE-INSTALL-PREFIX
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
prefix=$(cd "$2" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
release=$(echo "$work"/*/)
# The smoke test as an author builds it: the release's header.
sed 's|#include "kit/finisher_kit.h"|#include "finisher_kit.h"|' tests/kit_smoke.c > "$work/smoke.c"
for bits in 32 64; do
  triplet=i686-w64-mingw32; [ $bits = 64 ] && triplet=x86_64-w64-mingw32
  dir="$release/win$bits"
  cc=(${triplet}-gcc-posix -std=c99 -O1 -I"$release/include" -Itests)
  "${cc[@]}" -DFK_USING_DLL "$work/smoke.c" -L"$dir" -lfinisher_kit -static -o "$dir/smoke-dll.exe"
  "${cc[@]}" -DFK_USING_DLL "$work/smoke.c" "$dir/finisher_kit.lib" -static -o "$dir/smoke-msvc.exe"
  "${cc[@]}" -c "$work/smoke.c" -o "$work/smoke$bits.o"
  ${triplet}-g++-posix "$work/smoke$bits.o" "$dir/libfinisher_kit_static.a" -static -o "$dir/smoke-static.exe"
  for kind in dll msvc static; do
    # Read whole first: grep -q leaves at its first match, and objdump, writing on, would
    # die of SIGPIPE, which pipefail takes for a failure.
    imports=$($triplet-objdump -p "$dir/smoke-$kind.exe")
    if [ $kind = static ]; then
      ! grep -q 'DLL Name: finisher_kit.dll' <<<"$imports" || { echo "win$bits static: imports the DLL"; exit 1; }
    else
      grep -q 'DLL Name: finisher_kit.dll' <<<"$imports" || { echo "win$bits $kind: no import of finisher_kit.dll"; exit 1; }
    fi
    echo "win$bits, $kind: $(cd "$dir" && wine "./smoke-$kind.exe" </dev/null | tr -d '\r' | tail -n 1)"
  done
done
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046  # pkg-config's words, as the table gives them
gcc -O1 -Itests "$work/smoke.c" $(pkg-config --cflags --libs finisher_kit) -o "$work/smoke-shared"
gcc -O1 -Itests $(pkg-config --cflags finisher_kit) -c "$work/smoke.c" -o "$work/smoke.o"
g++ "$work/smoke.o" "$prefix/lib/libfinisher_kit_static.a" -lcrypto -o "$work/smoke-static"
echo "native, pkg-config: $(LD_LIBRARY_PATH="$prefix/lib" "$work/smoke-shared" </dev/null | tail -n 1)"
echo "native, static: $("$work/smoke-static" </dev/null | tail -n 1)"
