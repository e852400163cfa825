#!/bin/sh
# Prints what a download through the kit costs beside curl, over the loopback address,
# from the tests' static server (tests/support/http_server.py, a process for each
# connection, the same for both): one
# large file, and many small ones (curl fetches them one after another over one
# connection, as it does by default; the kit four at once). With the kit's peak memory.
#   bench/fetch_bench.sh BUILD-DIR [--short]
set -e
bin=$(cd "$1/bin" && pwd)
big_mb=300 small=2000
[ "$2" = --short ] && big_mb=30 small=200
work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/build/data" "$work/served"
head -c $((big_mb * 1024 * 1024)) /dev/urandom > "$work/build/big.bin"
i=0
while [ $i -lt $small ]; do head -c 51200 /dev/urandom > "$work/build/data/$i.bin"; i=$((i + 1)); done
"$bin/finisher-release" keygen "$work/key.pem" "$work/keys.pem" >/dev/null
python3 "$(dirname "$0")/../tests/support/http_server.py" "$work/served" --fork > "$work/port" 2>/dev/null &
server=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
base="http://127.0.0.1:$(head -n 1 "$work/port")/ok"

# run NAME TITLE FILES...: publishes FILES of the build as a release and fetches it both ways.
run() {
  name=$1 title=$2; shift 2
  rm -rf "$work/one" "$work/app" "$work/downloads" "$work/curl"
  mkdir -p "$work/one" "$work/app" "$work/curl"
  (cd "$work/build" && cp -r --parents "$@" "$work/one/")
  "$bin/finisher-release" publish "$work/one" 2 "$work/served/$name" >/dev/null 2>&1
  "$bin/finisher-release" sign "$work/key.pem" "$work/served/$name/release.list" "$work/served/$name/release.sig" >/dev/null
  urls=$(awk -v b="$base/$name/" '$1 == "file" { print b $2 }' "$work/served/$name/release.list")
  # The two take turns, three times each, and each side's best time is told: the server
  # and the machine's other work vary more between runs than the two differ.
  curl_s= kit_s= kit_mib=
  for turn in 1 2 3; do
    rm -rf "$work/curl" "$work/downloads" && mkdir -p "$work/curl"
    start=$(date +%s.%N)
    (cd "$work/curl" && curl -s --fail-with-body --remote-name-all $urls)
    seconds=$(awk -v a="$(date +%s.%N)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
    curl_s=$(awk -v a="$seconds" -v b="${curl_s:-$seconds}" 'BEGIN { print (a < b ? a : b) }')
    set -- $("$bin/fetch_bench" "$base/$name/" "$work/keys.pem" "$work/app" "$work/downloads")
    [ -z "$kit_s" ] || [ "$(awk -v a="$1" -v b="$kit_s" 'BEGIN { print (a < b) }')" = 1 ] && kit_s=$1
    kit_mib=$(awk -v a="$2" -v b="${kit_mib:-0}" 'BEGIN { print (a > b ? a : b) }')
  done
  printf '%-24s curl %7.3f s   kit %7.3f s (%.2f x curl)   kit peak memory +%s MiB   (best of 3 each)\n' \
    "$title" "$curl_s" "$kit_s" "$(awk -v a="$kit_s" -v b="$curl_s" 'BEGIN { print a / b }')" "$kit_mib"
}
run big "one file of $big_mb MB" big.bin
run small "$small files of 50 KB" data
