#!/bin/sh
# Runs the fetching tests against tests/support/http_server.py on the loopback address.
# Arguments: "wine" for the Windows build, then the test program and its arguments.
set -e
root=$(mktemp -d)
python3 "$(dirname "$0")/support/http_server.py" "$root" > "$root/port" &
server=$!
trap 'kill $server 2>/dev/null; rm -rf "$root"' EXIT
i=0
while [ ! -s "$root/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
export FINISHER_TEST_SERVER="http://127.0.0.1:$(head -n 1 "$root/port")/"
if [ "$1" = wine ]; then
  shift
  FINISHER_TEST_SERVER_ROOT="Z:$(echo "$root" | tr / '\\')" wine "$@"
else
  FINISHER_TEST_SERVER_ROOT="$root" "$@"
fi
