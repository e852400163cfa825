#!/bin/sh
# Runs the fetching tests against tests/support/http_server.py on the loopback address:
# over HTTP, and natively, where this runs as root, over HTTPS with a certificate of a
# test authority that it adds to the machine's store and removes again, and with one for
# another name. Arguments: "wine" for the Windows build, then the test program and its
# arguments.
set -e
root=$(mktemp -d)
servers=""
authority=/usr/local/share/ca-certificates/finisher-test-authority-$$.crt  # this run's alone
cleanup() {
  kill $servers 2>/dev/null || true
  if [ -f "$authority" ] && [ -f "$root/added" ]; then
    rm -f "$authority"
    flock /tmp/finisher-test-authority.lock update-ca-certificates --fresh >/dev/null 2>&1 || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
# Starts a server (its arguments after the root) in this shell, so that the exit kills
# it; its port in $port.
serve() {
  python3 "$(dirname "$0")/support/http_server.py" "$root/served" "$@" > "$root/port" 2>/dev/null &
  servers="$servers $!"
  i=0
  while [ ! -s "$root/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  port=$(head -n 1 "$root/port")
  rm -f "$root/port"
}
mkdir "$root/served"
serve
export FINISHER_TEST_SERVER="http://127.0.0.1:$port/"
# Natively, a proxy that the tests name in http_proxy and https_proxy.
if [ "$1" != wine ]; then
  python3 "$(dirname "$0")/support/http_proxy.py" "$root/proxy.log" > "$root/port" 2>/dev/null &
  servers="$servers $!"
  i=0
  while [ ! -s "$root/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  export FINISHER_TEST_PROXY="http://127.0.0.1:$(head -n 1 "$root/port")" FINISHER_TEST_PROXY_LOG="$root/proxy.log"
  rm -f "$root/port"
fi
# Not under Wine: its WinHTTP refuses the handshake with a test authority in the store
# (12157) and takes it only with every certificate check switched off.
if [ "$1" != wine ] && [ "$(id -u)" = 0 ] && command -v update-ca-certificates >/dev/null; then
  cd "$root"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=finisher test authority" \
    -keyout authority.key -out authority.crt 2>/dev/null
  for name in good other; do
    if [ $name = good ]; then names="IP:127.0.0.1,DNS:localhost"; else names="DNS:other.example"; fi
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout $name.key \
      -out $name.csr 2>/dev/null
    printf 'subjectAltName=%s\n' "$names" > $name.ext
    openssl x509 -req -in $name.csr -CA authority.crt -CAkey authority.key -CAcreateserial -days 2 \
      -extfile $name.ext -out $name.crt 2>/dev/null
  done
  cd - >/dev/null
  cp "$root/authority.crt" "$authority"
  touch "$root/added"
  flock /tmp/finisher-test-authority.lock update-ca-certificates >/dev/null 2>&1
  serve "$root/good.crt" "$root/good.key"
  export FINISHER_TEST_TLS_SERVER="https://127.0.0.1:$port/"
  serve "$root/other.crt" "$root/other.key"
  export FINISHER_TEST_TLS_OTHER="https://127.0.0.1:$port/"
fi
if [ "$1" = wine ]; then
  shift
  FINISHER_TEST_SERVER_ROOT="Z:$(echo "$root/served" | tr / '\\')" wine "$@"
else
  FINISHER_TEST_SERVER_ROOT="$root/served" "$@"
fi
