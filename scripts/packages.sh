#!/usr/bin/env bash
# Packs the kit the way each ecosystem installs it, from a native build (Linux x64) and a
# 32- and a 64-bit Windows build: the npm package finisher-kit (.tgz), the Python wheel
# finisher_kit (.whl), the NuGet package FinisherKit (.nupkg) and the Go module finisher/kit
# (a directory), each with the kit's version. Fixed dates, modes and order: the same builds
# give the same bytes. Prints the output directory.
#   scripts/packages.sh NATIVE-BUILD WIN32-BUILD WIN64-BUILD OUT-DIR
set -euo pipefail
cd "$(dirname "$0")/.."
native=$1 win32=$2 win64=$3 out=$4
version=$(sed -n 's/^project(finisher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$out" && out=$(cd "$out" && pwd)
rm -rf "$out/finisher-kit-$version.tgz" "$out/finisher_kit-$version-py3-none-any.whl" "$out/FinisherKit.$version.nupkg" \
  "$out/finisher-kit-go-$version"  # this version's packages only: the directory may hold others
epoch=$(date -d '2026-01-01 00:00:00 UTC' +%s)

settle() {  # DIR: the modes and dates that every package keeps
  chmod -R u=rwX,go=rX "$1"
  find "$1" -exec touch -h -d '2026-01-01 00:00:00 UTC' {} +
}
with_version() {  # FILE OUT: FILE with the kit's version for @VERSION@
  sed "s/@VERSION@/$version/g" "$1" > "$2"
}
natives() {  # DIR: the native files as the npm package and the wheel lay them out
  mkdir -p "$1"/{linux-x64,win32-ia32,win32-x64,win32}
  cp "$native/libfinisher_kit.so" "$native/bin/finisher" "$1/linux-x64/"
  cp "$win32/bin/finisher_kit.dll" "$1/win32-ia32/"
  cp "$win64/bin/finisher_kit.dll" "$1/win32-x64/"
  cp "$win32/bin/finisher.exe" "$1/win32/"
}

# npm: npm pack writes fixed dates and sorted entries itself.
npm_dir=$stage/npm
mkdir -p "$npm_dir"
cp packages/npm/{index.js,index.d.ts} LICENSE "$npm_dir/"
for file in package.json README.md; do with_version "packages/npm/$file" "$npm_dir/$file"; done
natives "$npm_dir/native"
settle "$npm_dir"
(cd "$npm_dir" && npm pack --silent --pack-destination "$out" >/dev/null)

# Python: Debian's build and setuptools, without an isolated environment (nothing fetched).
python_dir=$stage/python
mkdir -p "$python_dir/finisher_kit"
cp LICENSE "$python_dir/"
cp packages/python/finisher_kit/__init__.py "$python_dir/finisher_kit/"
for file in pyproject.toml README.md; do with_version "packages/python/$file" "$python_dir/$file"; done
natives "$python_dir/finisher_kit/native"
settle "$python_dir"
SOURCE_DATE_EPOCH=$epoch /usr/bin/python3 -m build --wheel --no-isolation --outdir "$out" "$python_dir" \
  > "$stage/build.log" 2>&1 || { cat "$stage/build.log"; exit 1; }

# NuGet: the binding as source, the native files where .NET's loader looks for them.
nuget_dir=$stage/nuget
mkdir -p "$nuget_dir/files/contentFiles/cs/any" "$nuget_dir/files/runtimes"/{win-x86,win-x64,linux-x64}/native
cp packages/nuget/FinisherKit.cs "$nuget_dir/files/contentFiles/cs/any/"
# A build copies them beside the program, where the kit places the finisher it runs (and
# which deletes itself): the package's copy has a name of its own.
for rid in win-x86 win-x64; do
  cp "$win32/bin/finisher.exe" "$nuget_dir/files/runtimes/$rid/native/FinisherKit.finisher.exe"
done
cp "$win32/bin/finisher_kit.dll" "$nuget_dir/files/runtimes/win-x86/native/"
cp "$win64/bin/finisher_kit.dll" "$nuget_dir/files/runtimes/win-x64/native/"
cp "$native/libfinisher_kit.so" "$nuget_dir/files/runtimes/linux-x64/native/"
cp "$native/bin/finisher" "$nuget_dir/files/runtimes/linux-x64/native/FinisherKit.finisher"
with_version packages/nuget/manifest.xml "$nuget_dir/FinisherKit.nuspec"  # the manifest, by the name NuGet reads
settle "$nuget_dir"
python3 scripts/nupkg.py "$nuget_dir/FinisherKit.nuspec" "$nuget_dir/files" "$out/FinisherKit.$version.nupkg"

# Go: the module's source; it links to the installed kit through pkg-config.
go_dir=$out/finisher-kit-go-$version
mkdir -p "$go_dir" && cp packages/go/{go.mod,kit.go} LICENSE "$go_dir/"
settle "$go_dir"
echo "$out"
