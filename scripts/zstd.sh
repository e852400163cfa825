#!/usr/bin/env bash
# zstd for the MinGW builds: Debian's source package at the version pinned here, its
# files checked against their SHA-256, Debian's patches applied, built with zstd's own
# CMake files into OUT/i686 and OUT/x86_64 (static, no legacy formats, no threads).
# Natively the kit uses Debian's libzstd-dev. Usage: zstd.sh OUT (default build/zstd).
# Fetching needs a source entry for apt: one is made from the system's own entries.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/zstd}
version=1.5.4+dfsg2-5+deb12u1
declare -A sha256=(
  [libzstd_1.5.4+dfsg2.orig.tar.xz]=8cf4bbb65e77ec348d052c8d6230eba66d435bddf64c8b5be2fcb16880c19953
  [libzstd_1.5.4+dfsg2-5+deb12u1.debian.tar.xz]=3fc65ef89cc6f2e0e31846122fa93b0ec2ad6e0c3a18480d82fc4ecfbf7fb5d4
)
done_mark="$out/built-$version"
[ -f "$done_mark" ] && exit 0

fetch() {
  local dir="$out/download" name missing=0
  mkdir -p "$dir"
  for name in "${!sha256[@]}"; do [ -f "$dir/$name" ] || missing=1; done
  if ((missing)); then
    if ! apt-cache showsrc "libzstd=$version" 2>/dev/null | grep -q "^Version: $version\$"; then
      local list=/etc/apt/sources.list.d/debian.sources
      [ -f "$list" ] || { echo "zstd: no $list to make a source entry from" >&2; exit 1; }
      sed 's/^Types: deb$/Types: deb-src/' "$list" > /etc/apt/sources.list.d/finisher-source.sources
      apt-get update -q >/dev/null
    fi
    (cd "$dir" && apt-get source --download-only -q "libzstd=$version" >/dev/null 2>&1)
  fi
  for name in "${!sha256[@]}"; do
    [ "$(sha256sum "$dir/$name" | cut -d' ' -f1)" = "${sha256[$name]}" ] ||
      { echo "zstd: $dir/$name is not the file pinned" >&2; rm -f "$dir/$name"; exit 1; }
  done
}

unpack() {
  local src="$out/src" dir="$out/download"
  rm -rf "$src" && mkdir -p "$src"
  tar -xJf "$dir/libzstd_1.5.4+dfsg2.orig.tar.xz" -C "$src" --strip-components=1
  tar -xJf "$dir/libzstd_1.5.4+dfsg2-5+deb12u1.debian.tar.xz" -C "$src"
  local patch
  while read -r patch; do
    [ -n "$patch" ] && [ "${patch#\#}" = "$patch" ] || continue
    patch -d "$src" -p1 -s < "$src/debian/patches/$patch"
  done < "$src/debian/patches/series"
}

build() {  # ARCH TOOLCHAIN
  local build="$out/build-$1"
  rm -rf "$build" "$out/$1"
  cmake -S "$out/src/build/cmake" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$2" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$out/$1" \
    -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_LEGACY_SUPPORT=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF >/dev/null
  cmake --build "$build" >/dev/null
  cmake --install "$build" >/dev/null
}

echo "== zstd $version for the MinGW builds"
fetch
unpack
build i686 mingw-i686.cmake
build x86_64 mingw-x86_64.cmake
touch "$done_mark"
