#!/bin/sh
# Figures of the served forms between two builds of this project's release: the files
# of NATIVE-BUILD, BUILD-32 and BUILD-64 (the release's builds, as scripts/release.sh
# takes them), and the same files of COMMIT (default HEAD~1), built here the same way
# into build/patch-bench/<commit>. For each file: its size, zstd -19's, the release
# tool's compressed form and its patch from COMMIT's, and the bytes fetched.
# BENCH: patch_bench, which does the counting.
#   sh bench/patch_bench.sh BENCH NATIVE-BUILD BUILD-32 BUILD-64 [COMMIT]
set -eu
cd "$(dirname "$0")/.."
bench=$1 native=$2 build32=$3 build64=$4 commit=${5:-HEAD~1}
if ! id=$(git rev-parse -q --short --verify "$commit^{commit}" 2>/dev/null); then
  echo "served forms: no commit $commit in this clone"
  exit 0
fi
old=$PWD/build/patch-bench/$id
if [ ! -f "$old/built" ]; then
  rm -rf "$old" && mkdir -p "$old/src"
  git archive "$id" | tar -x -C "$old/src"
  start=$(date +%s)
  cmake -S "$old/src" -B "$old/native" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DFINISHER_TESTS=OFF \
    -DCMAKE_SHARED_LINKER_FLAGS=-s -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
  cmake --build "$old/native" --target finisher finisher_kit >/dev/null
  cmake -S "$old/src" -B "$old/windows" -G Ninja --toolchain "$old/src/cmake/mingw-i686.cmake" -DFINISHER_TESTS=OFF \
    -DZSTD_ROOT="$PWD/build/zstd/i686" >/dev/null 2>&1
  cmake --build "$old/windows" --target finisher finisher_kit >/dev/null
  cmake -S "$old/src" -B "$old/windows64" -G Ninja --toolchain "$old/src/cmake/mingw-x86_64.cmake" \
    -DFINISHER_KIT_ONLY=ON -DZSTD_ROOT="$PWD/build/zstd/x86_64" >/dev/null 2>&1
  cmake --build "$old/windows64" --target finisher_kit >/dev/null
  echo "commit $id built in $(( $(date +%s) - start )) s"
  touch "$old/built"
fi
# Named apart, as the bench prints the new file's name.
pairs=$(mktemp -d)
trap 'rm -rf "$pairs"' EXIT
pair() {  # NAME OLD NEW
  mkdir -p "$pairs/old" "$pairs/new"
  cp "$2" "$pairs/old/$1" && cp "$3" "$pairs/new/$1"
  set -- "$pairs/old/$1" "$pairs/new/$1"
  files="$files $1 $2"
}
files=
pair finisher.exe "$old/windows/bin/finisher.exe" "$build32/bin/finisher.exe"
pair finisher_kit.dll "$old/windows/bin/finisher_kit.dll" "$build32/bin/finisher_kit.dll"
pair finisher_kit.dll-64 "$old/windows64/bin/finisher_kit.dll" "$build64/bin/finisher_kit.dll"
pair finisher-native "$old/native/bin/finisher" "$native/bin/finisher"
pair libfinisher_kit.so "$old/native/libfinisher_kit.so" "$native/libfinisher_kit.so"
echo "served forms, this build beside commit $id's:"
# shellcheck disable=SC2086
"$bench" --pairs $files
