#!/usr/bin/env bash
# Installs what is missing (Debian, as root), builds every build and runs every
# test: native (with a per-machine install across a user boundary, and a project that
# uses the installed package, also under Wine),
# native under AddressSanitizer and UndefinedBehaviorSanitizer, 32-bit Windows under
# Wine, the kit's 64-bit DLL under Wine, the packages for npm, pip, NuGet and Go each
# installed into a fresh project and its round run (and Delphi's binding), and the fuzz
# targets. Fails when anything fails.
# FUZZ_SECONDS sets each fuzz target's time (default 60). Also runs the benchmarks
# in their short mode, and builds the release twice and compares the bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

# The native files the packages carry: optimized for size and stripped, as the
# Windows builds are.
build_native_release() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DFINISHER_TESTS=OFF \
    -DCMAKE_SHARED_LINKER_FLAGS=-s -DCMAKE_EXE_LINKER_FLAGS=-s >/dev/null
  cmake --build "$1" --target finisher finisher_kit >/dev/null
}

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

echo "== native build and tests"
run_preset native
python3 tests/kit_ctypes.py build/native/libfinisher_kit.so build/native/bin/finisher
rm -rf build/native-install
cmake --install build/native --prefix build/native-install >/dev/null

echo "== a per-machine install across a real boundary: its own user, a directory root owns, sudo -n"
bash tests/per_machine.sh build/native/bin

echo "== a project that uses the installed package"
bash tests/consumer.sh build/native-install build/native/bin/finisher build/consumer-native

echo "== native tests under AddressSanitizer and UndefinedBehaviorSanitizer"
run_preset sanitize

echo "== Windows build and tests under Wine"
start_wine_prefix build/windows/wineprefix
run_preset windows

echo "== the installed package with the MinGW toolchain, under Wine"
rm -rf build/windows-install
cmake --install build/windows --prefix build/windows-install >/dev/null
bash tests/consumer.sh build/windows-install build/windows/bin/finisher.exe build/consumer-windows \
  --toolchain "$PWD/cmake/mingw-i686.cmake"

echo "== the kit's 64-bit DLL under Wine"
run_preset windows64

echo "== the packages: npm, Python wheel, NuGet, Go module, from a native release build and the Windows builds"
start=$SECONDS
build_native_release build/release-native
echo "native release build: $((SECONDS - start)) s"
start=$SECONDS
bash scripts/packages.sh build/release-native build/windows build/windows64 build/packages >/dev/null
echo "packing: $((SECONDS - start)) s"
ls -l build/packages

echo "== each package installed into a fresh project offline, and its round: Node, Python, C#, Go; Delphi"
start=$SECONDS
koffi=$(fetch_koffi build/npm)
echo "koffi fetched and checked: $((SECONDS - start)) s"
bash tests/bindings.sh build/native-install build/packages "$koffi" build/bindings

echo "== fuzzing, ${FUZZ_SECONDS:-60} s a target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for target in manifest command_line process_id; do
  work="build/fuzz/corpus-$target"  # new inputs go here, the seeds stay as they are
  mkdir -p "$work"
  build/fuzz/bin/${target}_fuzzer -max_total_time="${FUZZ_SECONDS:-60}" -print_final_stats=0 \
    "$work" "fuzz/corpus/$target" > "build/fuzz/$target.log" 2>&1 ||
    { tail -n 40 "build/fuzz/$target.log"; echo "fuzz target $target failed"; exit 1; }
  echo "$target: $(grep -E '^Done [0-9]+ runs' "build/fuzz/$target.log")"
done

echo "== benchmarks, short mode (figures, not pass or fail)"
build/native/bin/bench --short
build/native/bin/kit_bench --short
disk=$(mktemp -d -p build kit-bench.XXXXXX)  # where a flush costs what the disk's does
build/native/bin/kit_bench --disk "$disk"
rmdir "$disk"
sh bench/fetch_bench.sh build/native --short
build/native/bin/patch_bench --short
sh bench/patch_bench.sh build/native/bin/patch_bench build/release-native build/windows build/windows64
wine build/windows/bin/sort_bench.exe 100000 </dev/null

echo "== release, built twice from scratch and compared"
zip=$(bash scripts/release.sh build/release-native build/windows build/windows64 build/release)
rm -rf build/again
build_native_release build/again/native
cmake -S . -B build/again/windows -G Ninja --toolchain cmake/mingw-i686.cmake -DFINISHER_TESTS=OFF >/dev/null
cmake --build build/again/windows --target finisher finisher_release finisher_kit finisher_kit_static >/dev/null
cmake -S . -B build/again/windows64 -G Ninja --toolchain cmake/mingw-x86_64.cmake -DFINISHER_KIT_ONLY=ON >/dev/null
cmake --build build/again/windows64 >/dev/null
again=$(bash scripts/release.sh build/again/native build/again/windows build/again/windows64 build/again/release)
cmp "$zip" "$again"
unzip -l "$zip"
echo "release: the same bytes from both builds; sha256 $(sha256sum "$zip" | cut -d' ' -f1)"
bash tests/link_lines.sh "$zip" build/native-install
echo "all builds and tests passed"
