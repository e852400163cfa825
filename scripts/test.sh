#!/usr/bin/env bash
# Installs what is missing (Debian, as root), builds the native and the Windows
# build and runs every test; fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup.sh

run_preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1"
  ctest --preset "$1"
}

echo "== native build and tests"
run_preset native

echo "== Windows build and tests under Wine"
start_wine_prefix build/windows/wineprefix
run_preset windows
