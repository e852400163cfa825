#!/usr/bin/env bash
# One complete update round, for real: the example application stages a new build
# of itself and a new data file, starts the finisher and is ended; the finisher swaps
# the files, starts the new build and removes itself. Natively, then finisher.exe
# under Wine. Installs what is missing first (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/setup.sh

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --target finisher example_app example_app_v2 >/dev/null
}

show_dir() {
  local name
  for name in $(ls -A "$1"); do
    if [ "${name%.log}" != "$name" ] || [ "${name%.txt}" != "$name" ] || [ "${name%.txt.~up}" != "$name" ]; then
      printf '    %-22s %s\n' "$name" "$(tr '\n' '|' < "$1/$name" | sed 's/|$//; s/|/ | /g')"
    else
      printf '    %-22s %s bytes\n' "$name" "$(stat -c %s "$1/$name")"
    fi
  done
}

# round BUILD-DIR SUFFIX LAUNCHER...: lays out an application directory and updates it.
round() {
  local bin=$1 exe=$2; shift 2
  local work app next
  work=$(mktemp -d /tmp/finisher-demo.XXXXXX)
  app="$work/My App" next="$work/next version"
  mkdir -p "$app" "$next"
  cp "$bin/finisher$exe" "$bin/example_app$exe" "$app/"
  cp "$bin/example_app_v2$exe" "$next/example_app$exe"
  echo "greeting = hello" > "$app/data.txt"
  echo "greeting = hello, updated" > "$next/data.txt"
  echo "  application directory: $app"
  echo "  before:"
  show_dir "$app"
  local from="$next"
  [ $# -eq 0 ] || from=$(winepath -w "$next" 2>/dev/null)
  ( cd "$work" && exec "$@" "$app/example_app$exe" --update "$from" "example_app$exe" data.txt \
      </dev/null >/dev/null 2>&1 ) &
  local launcher=$!
  disown "$launcher"  # it is going to be ended: no "Killed" from the shell
  # The manifest lives for about half a second: show it while it is there.
  for _ in $(seq 200); do [ -f "$app/~finished.file" ] && break; sleep 0.01; done
  if [ -f "$app/~finished.file" ]; then
    echo "  example_app staged its update and wrote ~finished.file:"
    head -c 3 "$app/~finished.file" | cmp -s - <(printf '\xef\xbb\xbf') && echo "    (UTF-8, with its byte order mark)"
    sed '1s/^\xef\xbb\xbf//; s/\r$/\\r\\n/; s/^/    /' "$app/~finished.file"
    echo "  staged copies: $(cd "$app" && ls -d -- *.~up | tr '\n' ' ')"
  fi
  for _ in $(seq 300); do grep -q "version 2" "$app/example_app.log" 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do [ -e "$app/finisher$exe" ] || [ -e "$app/killme.bat" ] || break; sleep 0.1; done
  echo "  after (example_app.log has a line for each start):"
  show_dir "$app"
  local verdict="ok: new build running, files swapped, no .~up or .~bf left, finisher gone"
  grep -q "version 2" "$app/example_app.log" || verdict="FAILED: the new build did not start"
  ls -A "$app" | grep -qE '\.~(up|bf)$|^~finished\.file$|^finisher|^killme\.bat$' && verdict="FAILED: files left behind"
  echo "  $verdict"
  touch "$app/stop"  # lets the restarted example application exit
  while kill -0 "$launcher" 2>/dev/null; do sleep 0.1; done  # it was ended: that is the point
  rm -rf "$work"
  [ "${verdict#ok}" != "$verdict" ]
}

echo "== building"
build native
build windows
echo
echo "== native build"
round "$root/build/native/bin" ""
echo
echo "== finisher.exe under Wine"
start_wine_prefix build/windows/wineprefix
round "$root/build/windows/bin" ".exe" wine
