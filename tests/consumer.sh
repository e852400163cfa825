#!/usr/bin/env bash
# Builds tests/consumer against an installed kit and runs a round of each of its two
# programs (the shared and the static library): the outcome of a fresh directory, then
# an update of one file through the finisher, which starts the program again; that
# start confirms, and the next one finds no update.
#   tests/consumer.sh INSTALL-PREFIX FINISHER BUILD-DIR [CMAKE-ARGUMENT...]
# Under Wine when the arguments name the MinGW toolchain.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(cd "$1" && pwd) finisher=$2 build=$3
shift 3
cmake -S tests/consumer -B "$build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "$@" >/dev/null
cmake --build "$build" >/dev/null
run=()
exe=
if [ -f "$build/minimal.exe" ]; then run=(wine) exe=.exe; fi

round() {  # PROGRAM
  local work app out
  work=$(mktemp -d) app="$work/App dir"
  mkdir "$app"
  cp "$build/$1$exe" "$app/"
  [ -z "$exe" ] || cp "$build"/*.dll "$app/" 2>/dev/null || true
  printf old > "$app/data.txt"
  printf new > "$work/data.new"
  local program="$app/$1$exe" finisher_copy="$work/finisher$exe"
  cp "$finisher" "$finisher_copy"
  path() { if [ -n "$exe" ]; then winepath -w "$1" 2>/dev/null; else echo "$1"; fi; }
  out=$("${run[@]}" "$program" "$(path "$app")" </dev/null | tr -d '\r')
  [ "$out" = "outcome 0" ] || { echo "$1: a fresh directory: $out"; return 1; }
  # The finisher may end it before it exits: its own report is in what it wrote.
  { ("${run[@]}" "$(path "$program")" "$(path "$app")" "$(path "$finisher_copy")" "$(path "$app/data.txt")" \
    "$(path "$work/data.new")" </dev/null >/dev/null 2>"$work/errors"); } 2>/dev/null || true
  [ ! -s "$work/errors" ] || { echo "$1: the update failed:"; cat "$work/errors"; return 1; }
  local waited=0
  while [ "$(cat "$app/data.txt")" != new ] || [ -e "$app/finisher$exe" ] || [ -e "$app/~update.kit" ]; do
    ((waited < 300)) || { echo "$1: not applied and confirmed in 30 s:"; ls -la "$app"; return 1; }
    sleep 0.1
    waited=$((waited + 1))
  done
  out=$("${run[@]}" "$program" "$(path "$app")" </dev/null | tr -d '\r')
  [ "$out" = "outcome 0" ] || { echo "$1: after the round: $out"; return 1; }
  rm -rf "$work"
  echo "consumer $1${exe:+ under Wine}: a round in $((waited / 10)).$((waited % 10)) s"
}
round minimal
round minimal_static
