#!/bin/sh
# A virtual display for the window's tests, and nothing else: started before them,
# stopped after.
#   sh tests/xvfb.sh start|stop DISPLAY-NUMBER PID-FILE
set -eu
# Whether Wine's desktop process runs in this prefix (WINEPREFIX, as the tests have it).
desktop_runs() {
  for pid in $(pgrep -f 'explorer.exe /desktop'); do
    [ -z "${WINEPREFIX:-}" ] && return 0
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

case "$1" in
  start)
    # Ready when it writes its number to -displayfd.
    ready="$3.ready"
    rm -f "$ready"
    Xvfb ":$2" -screen 0 1024x768x24 -nolisten tcp -displayfd 3 3>"$ready" >/dev/null 2>&1 &
    echo $! > "$3"
    for _ in $(seq 100); do [ -s "$ready" ] && break; sleep 0.1; done
    [ -s "$ready" ] || { echo "Xvfb :$2 did not start" >&2; exit 1; }
    # Wine's desktop process of the suites run without a display outlives their last
    # window by a few seconds; a window made while it runs finds "no driver".
    for _ in $(seq 300); do desktop_runs || exit 0; sleep 0.1; done
    echo "Wine's desktop process of the suites without a display still runs" >&2; exit 1 ;;
  stop)
    [ -f "$3" ] && kill "$(cat "$3")" 2>/dev/null || true
    rm -f "$3" "$3.ready" ;;
esac
