#!/usr/bin/env bash
# Builds each binding's example program against the native kit (C# with Mono's mcs, Go
# with cgo, Delphi with Free Pascal's delphi mode, Python as it is) and runs one update
# round of each with the native finisher (tests/bindings_round.py), from a release made
# and signed with the installed release tool. The header and the library come from the
# kit's installed pkg-config file, as an author's build takes them.
#   tests/bindings.sh INSTALL-PREFIX FINISHER OUT-DIR
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(cd "$1" && pwd) finisher=$2 out=$3
tool="$prefix/bin/finisher-release"  # the release tool, as an author has it installed
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
library="$prefix/lib/libfinisher_kit.so"
bindings=examples/bindings
rm -rf "$out" && mkdir -p "$out"/{csharp,go,delphi}
out=$(cd "$out" && pwd)
timed() {  # NAME COMMAND...: runs it, and tells how long it took
  local start=$SECONDS
  "${@:2}"
  echo "$1: $((SECONDS - start)) s"
}

timed "C# build" mcs -nologo -warnaserror -out:"$out/csharp/Round.exe" $bindings/csharp/*.cs
cat > "$out/csharp/round" <<'LAUNCHER'
#!/bin/sh
# Runs the assembly beside this file under Mono, naming this file as the program.
exec mono "$(dirname "$0")/Round.exe" --program "$0" "$@"
LAUNCHER
chmod +x "$out/csharp/round"

build_go() {
  (cd $bindings/go &&
   CGO_CFLAGS="$(pkg-config --cflags finisher_kit)" CGO_LDFLAGS="$(pkg-config --libs-only-L finisher_kit)" \
   GOCACHE="$out/go/cache" GOPATH="$out/go/path" GOPROXY=off GOFLAGS=-mod=mod go build -o "$out/go/round" .)
  (cd $bindings/go && test -z "$(gofmt -l .)") || { echo "gofmt: $bindings/go is not formatted"; return 1; }
}
timed "Go build" build_go

build_delphi() {
  local libs=$(pkg-config --variable=libdir finisher_kit)
  fpc -Mdelphi -vew -FE"$out/delphi" -FU"$out/delphi" -Fl"$libs" $bindings/delphi/Round.dpr >"$out/delphi/fpc.log" ||
    { cat "$out/delphi/fpc.log"; return 1; }
}
timed "Delphi build" build_delphi

status=0
python3 tests/bindings_round.py csharp "$library" "$finisher" "$tool" "$out/csharp/round" "$out/csharp/Round.exe" || status=1
python3 tests/bindings_round.py go "$library" "$finisher" "$tool" "$out/go/round" || status=1
python3 tests/bindings_round.py delphi "$library" "$finisher" "$tool" "$out/delphi/Round" || status=1
python3 tests/bindings_round.py python "$library" "$finisher" "$tool" $bindings/python/round.py $bindings/python/finisher_kit.py ||
  status=1
exit $status
