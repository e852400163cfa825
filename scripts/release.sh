#!/usr/bin/env bash
# Packs the release zip from a 32-bit and a 64-bit Windows build, with the packages for
# each ecosystem (scripts/packages.sh, which also takes a native build) and a SHA-256
# list of its files. Fixed dates, modes and order, so that the same sources give the
# same bytes.
#   scripts/release.sh NATIVE-BUILD BUILD-32 BUILD-64 OUT-DIR
set -euo pipefail
cd "$(dirname "$0")/.."
native=$1 build32=$2 build64=$3 out=$4
version=$(sed -n 's/^project(finisher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=finisher-$version-win
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/include" "$root/win32" "$root/win64"
cp README.md LICENSE "$build32/bin/finisher.exe" "$build32/bin/finisher-release.exe" "$root/"
cp -r docs "$root/"
cp src/kit/finisher_kit.h "$root/include/"
def=$PWD/src/kit/finisher_kit.def
for bits in 32 64; do
  build=$build32 triplet=i686-w64-mingw32 machine=i386
  [ $bits = 64 ] && build=$build64 triplet=x86_64-w64-mingw32 machine=i386:x86-64
  cp "$build/bin/finisher_kit.dll" "$build/libfinisher_kit.dll.a" "$build/libfinisher_kit_static.a" "$root/win$bits/"
  # MSVC's import library, from the exports the DLL is linked by.
  (cd "$root/win$bits" && $triplet-dlltool -m $machine -d "$def" -D finisher_kit.dll \
     -l finisher_kit.lib --temp-prefix finisher_kit --deterministic-libraries)
done
bash scripts/packages.sh "$native" "$build32" "$build64" "$root/packages" >/dev/null
(cd "$root" && find . -type f | LC_ALL=C sort | sed 's|^\./||' | xargs sha256sum > ../SHA256SUMS)
mv "$stage/SHA256SUMS" "$root/"  # written outside, so that the list never lists itself
chmod -R u=rwX,go=rX "$root"
find "$root" -exec touch -h -d '2026-01-01 00:00:00 UTC' {} +
mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && find "$name" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q "$(cd - >/dev/null && cd "$out" && pwd)/$name.zip" -@)
echo "$out/$name.zip"
