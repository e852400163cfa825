#!/bin/sh
# A virtual display for the window's tests, and nothing else: started before them,
# stopped after.
#   sh tests/xvfb.sh start|stop DISPLAY-NUMBER PID-FILE
set -eu
case "$1" in
  start)
    Xvfb ":$2" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    echo $! > "$3"
    for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$2" ] && exit 0; sleep 0.1; done
    echo "Xvfb :$2 did not start" >&2; exit 1 ;;
  stop)
    [ -f "$3" ] && kill "$(cat "$3")" 2>/dev/null || true
    rm -f "$3" ;;
esac
