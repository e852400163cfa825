#!/usr/bin/env bash
# One complete update round, for real: the example application stages a new build
# of itself and a new data file, starts the finisher and is ended; the finisher swaps
# the files, starts the new build and removes itself. Then the same from a signed
# release published into a folder and served on the loopback address, which the
# example fetches and downloads through the kit. Natively, then finisher.exe under
# Wine. Installs what is missing first (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/setup.sh

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" --target finisher finisher_release example_app example_app_v2 >/dev/null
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

# await_new_build APP SUFFIX: waits for the new build's start, then for the finisher's end.
await_new_build() {
  for _ in $(seq 300); do grep -q "version 2" "$1/example_app.log" 2>/dev/null && break; sleep 0.1; done
  for _ in $(seq 100); do [ -e "$1/finisher$2" ] || [ -e "$1/killme.bat" ] || break; sleep 0.1; done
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
  await_new_build "$app" "$exe"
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

# fetch_round BUILD-DIR SUFFIX LAUNCHER...: the version 2 build published as a signed
# release, served over HTTP on the loopback address, fetched and installed by version 1.
fetch_round() {
  local bin=$1 exe=$2; shift 2
  local work app next site tool="$root/build/native/bin/finisher-release"
  work=$(mktemp -d /tmp/finisher-demo.XXXXXX)
  app="$work/My App" next="$work/next version" site="$work/site"
  mkdir -p "$app" "$next"
  cp "$bin/finisher$exe" "$bin/example_app$exe" "$app/"
  cp "$bin/example_app_v2$exe" "$next/example_app$exe"
  echo "greeting = hello" > "$app/data.txt"
  echo "greeting = hello, fetched" > "$next/data.txt"
  "$tool" keygen "$work/release-key.pem" "$app/release-keys.pem" >/dev/null
  "$tool" publish "$next" 2 "$site" >/dev/null 2>&1
  "$tool" sign "$work/release-key.pem" "$site/release.list" "$site/release.sig" >/dev/null
  python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$site" > "$work/server.log" 2>&1 &
  local server=$! port=""
  for _ in $(seq 100); do port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log"); [ -n "$port" ] && break; sleep 0.1; done
  echo "  published version 2 into a folder, signed, served at http://127.0.0.1:$port/:"
  (cd "$site" && ls | sed 's/^/    /')
  local keys="$app/release-keys.pem" downloads="$work/downloads"
  if [ $# -gt 0 ]; then keys=$(winepath -w "$keys" 2>/dev/null); downloads=$(winepath -w "$downloads" 2>/dev/null); fi
  ( cd "$work" && exec "$@" "$app/example_app$exe" --fetch "http://127.0.0.1:$port/" "$keys" "$downloads" \
      </dev/null >/dev/null 2>&1 ) &
  local launcher=$!
  disown "$launcher"
  await_new_build "$app" "$exe"
  echo "  after (example_app.log says what it fetched):"
  show_dir "$app"
  local verdict="ok: fetched, checked, downloaded, staged and swapped; the new build running"
  grep -q "version 2" "$app/example_app.log" || verdict="FAILED: the new build did not start"
  grep -q "fetched" "$app/data.txt" || verdict="FAILED: the fetched data file is not in place"
  echo "  $verdict"
  touch "$app/stop"
  while kill -0 "$launcher" 2>/dev/null; do sleep 0.1; done
  kill "$server" 2>/dev/null || true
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
echo "== native build, from a release on a web server"
fetch_round "$root/build/native/bin" ""
echo
echo "== finisher.exe under Wine"
start_wine_prefix build/windows/wineprefix
round "$root/build/windows/bin" ".exe" wine
echo
echo "== finisher.exe under Wine, from a release on a web server"
fetch_round "$root/build/windows/bin" ".exe" wine
