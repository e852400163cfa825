#!/usr/bin/env bash
# Links the kit's smoke test by each MSVC import library of the release zip
# (win32/finisher_kit.lib, win64/finisher_kit.lib) instead of MinGW's own, and runs it
# under Wine beside its DLL: the library names each export as the DLL has it, with the
# decoration of its platform (__imp__fk_begin in 32-bit, __imp_fk_begin in 64-bit).
#   tests/msvc_import.sh RELEASE-ZIP
set -euo pipefail
cd "$(dirname "$0")/.."
zip=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work"
release=$(echo "$work"/*/)
for bits in 32 64; do
  triplet=i686-w64-mingw32; [ $bits = 64 ] && triplet=x86_64-w64-mingw32
  dir="$release/win$bits"
  # The smoke test as an author builds it: the release's header, the import library.
  sed 's|#include "kit/finisher_kit.h"|#include "finisher_kit.h"|' tests/kit_smoke.c > "$work/smoke.c"
  $triplet-gcc-posix -std=c99 -O1 -DFK_USING_DLL -I"$release/include" -Itests "$work/smoke.c" "$dir/finisher_kit.lib" \
    -static -o "$dir/smoke.exe"
  # Read whole first: grep -q leaves at its first match, and objdump, writing on, would
  # die of SIGPIPE, which pipefail takes for a failure.
  imports=$($triplet-objdump -p "$dir/smoke.exe")
  grep -q 'DLL Name: finisher_kit.dll' <<<"$imports" ||
    { echo "win$bits: smoke.exe does not import finisher_kit.dll"; exit 1; }
  echo "win$bits, linked by finisher_kit.lib: $(cd "$dir" && wine ./smoke.exe </dev/null | tr -d '\r' | tail -n 1)"
done
