#!/usr/bin/env bash
# Installs each package the kit is packed as into a fresh, empty consumer project,
# offline from the built file, builds that project's round and runs it with the native
# finisher (tests/bindings_round.py), from a release made and signed with the installed
# release tool: Node from the npm .tgz (koffi from its checked tarball; the TypeScript
# declarations compiled against tests/kit_types.ts, the package's own work checked by
# tests/kit_node.js), Python from the wheel in a fresh virtual environment, C# on Mono
# from the NuGet package (its layout checked, its Windows DLLs loaded under Wine, its
# binding and native files taken as a build for linux-x64 takes them), Go from the
# module directory, linked to the installed kit through pkg-config. Delphi's binding is
# a file to copy, built with Free Pascal. No program is told where its library is: each
# finds it as its package arranged.
#   tests/bindings.sh INSTALL-PREFIX PACKAGES-DIR KOFFI-TGZ OUT-DIR
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(cd "$1" && pwd) packages=$(cd "$2" && pwd) koffi=$(cd "$(dirname "$3")" && pwd)/$(basename "$3") out=$4
version=$(sed -n 's/^project(finisher VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tool="$prefix/bin/finisher-release"  # the release tool, as an author has it installed
finisher="$prefix/bin/finisher"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
rm -rf "$out" && mkdir -p "$out"/{node,python,csharp,go,delphi}
out=$(cd "$out" && pwd)
timed() {  # NAME COMMAND...: runs it, and tells how long it took
  local start=$SECONDS
  "${@:2}"
  echo "$1: $((SECONDS - start)) s"
}
quiet() {  # LOG COMMAND...: runs it, showing its output only when it fails
  "${@:2}" >"$1" 2>&1 || { cat "$1"; return 1; }
}
launcher() {  # FILE COMMAND...: a shell launcher that runs COMMAND naming itself as the program
  printf '#!/bin/sh\n# Runs the round, naming this file as the program the finisher starts again.\nexec %s --program "$0" "$@"\n' \
    "$(printf '%q ' "${@:2}")" > "$1"
  chmod +x "$1"
}

install_node() {
  cd "$out/node"
  echo '{"name": "consumer", "version": "1.0.0", "private": true}' > package.json
  cp "$OLDPWD/examples/bindings/node/round.js" .
  quiet npm.log npm install --offline --no-audit --no-fund --cache "$out/node/npm-cache" \
    "$koffi" "$packages/finisher-kit-$version.tgz"
  launcher round node "$out/node/round.js"
  # The TypeScript declarations, as a TypeScript application compiles against them.
  cp "$OLDPWD/tests/kit_types.ts" "$OLDPWD/tests/kit_node.js" .
  tsc --strict --noEmit --module commonjs --moduleResolution node --target es2019 kit_types.ts
  cd - >/dev/null
}
timed "Node: npm install, TypeScript check" install_node

install_python() {
  quiet "$out/python/venv.log" /usr/bin/python3 -m venv "$out/python/venv"
  quiet "$out/python/pip.log" "$out/python/venv/bin/pip" install --no-index --no-cache-dir \
    "$packages/finisher_kit-$version-py3-none-any.whl"
  # The round as the environment's script: its interpreter finds the package.
  { echo "#!$out/python/venv/bin/python"; tail -n +2 examples/bindings/python/round.py; } > "$out/python/round.py"
  chmod +x "$out/python/round.py"
}
timed "Python: venv and pip install" install_python

install_csharp() {
  python3 tests/nuget_layout.py "$packages/FinisherKit.$version.nupkg" "$version"
  # Restored as NuGet keeps a package: <packages>/<id in lower case>/<version>/.
  local package="$out/csharp/packages/finisherkit/$version" bin="$out/csharp/bin"
  mkdir -p "$package" "$bin"
  unzip -q "$packages/FinisherKit.$version.nupkg" -d "$package"
  for bits in 32 64; do  # the Windows DLLs load, and answer a whole round of the smoke test
    local rid=win-x86 triplet=i686-w64-mingw32
    [ $bits = 64 ] && rid=win-x64 triplet=x86_64-w64-mingw32
    local dir="$out/csharp/$rid"
    mkdir -p "$dir" && cp "$package/runtimes/$rid/native/finisher_kit.dll" "$dir/"
    $triplet-gcc-posix -std=c99 -O1 -DFK_USING_DLL -Isrc -Itests tests/kit_smoke.c "$dir/finisher_kit.dll" -static \
      -o "$dir/smoke.exe"
    echo "$rid: $(cd "$dir" && wine ./smoke.exe </dev/null | tr -d '\r' | tail -n 1)"
  done
  # A build for linux-x64: the content file compiled in, the native files beside the program.
  mcs -nologo -warnaserror -out:"$bin/Round.exe" examples/bindings/csharp/Round.cs \
    "$package/contentFiles/cs/any/FinisherKit.cs"
  cp "$package/runtimes/linux-x64/native/"* "$bin/"
  cat > "$bin/round" <<'LAUNCHER'
#!/bin/sh
# Runs the assembly beside this file under Mono, naming this file as the program.
exec mono "$(dirname "$0")/Round.exe" --program "$0" "$@"
LAUNCHER
  chmod +x "$bin/round"
}
timed "C#: NuGet layout, DLLs under Wine, Mono build" install_csharp

# The npm package and the wheel carry the same native files as the NuGet package, whose
# machines were checked above: none is swapped for another platform's.
same_natives() {
  local npm="$out/node/node_modules/finisher-kit/native" nuget="$out/csharp/packages/finisherkit/$version/runtimes"
  local wheel=$(echo "$out"/python/venv/lib/python3*/site-packages/finisher_kit/native)
  local pair
  for pair in win32-ia32/finisher_kit.dll:win-x86/native/finisher_kit.dll \
              win32-x64/finisher_kit.dll:win-x64/native/finisher_kit.dll \
              linux-x64/libfinisher_kit.so:linux-x64/native/libfinisher_kit.so \
              win32/finisher.exe:win-x86/native/FinisherKit.finisher.exe \
              linux-x64/finisher:linux-x64/native/FinisherKit.finisher; do
    cmp -s "$npm/${pair%%:*}" "$nuget/${pair#*:}" && cmp -s "$wheel/${pair%%:*}" "$nuget/${pair#*:}" ||
      { echo "packages: ${pair%%:*} is not the NuGet package's ${pair#*:}"; return 1; }
  done
  echo "packages: the npm package's and the wheel's native files are the NuGet package's"
}
same_natives

install_go() {
  cp examples/bindings/go/round.go "$out/go/"
  (cd "$out/go" && export GOCACHE="$out/go/cache" GOPATH="$out/go/path" GOPROXY=off GOFLAGS=-mod=mod &&
   quiet init.log go mod init consumer &&
   go mod edit -require="finisher/kit@v$version" -replace="finisher/kit=$packages/finisher-kit-go-$version" &&
   go build -o round .)
  for dir in packages/go examples/bindings/go; do
    (cd $dir && test -z "$(gofmt -l .)") || { echo "gofmt: $dir is not formatted"; return 1; }
  done
}
timed "Go: module and build" install_go

build_delphi() {
  local libs=$(pkg-config --variable=libdir finisher_kit)
  # The library's directory as the program's run path, as pkg-config gives it to C and Go.
  fpc -Mdelphi -vew -FE"$out/delphi" -FU"$out/delphi" -Fl"$libs" -k-rpath -k"$libs" \
    examples/bindings/delphi/Round.dpr >"$out/delphi/fpc.log" || { cat "$out/delphi/fpc.log"; return 1; }
}
timed "Delphi build" build_delphi

# The guide's snippets (examples/start), each a whole program: an installed 1.0.0 with its
# data file, and the 2.0.0 build that a release makes of it.
snippet_builds() {  # NAME SOURCE: APP and NEW under $out/NAME, the source's 1.0.0 there as 2.0.0
  local app="$out/$1/app" new="$out/$1/new"
  mkdir -p "$app" "$new"
  echo old > "$app/data.txt" && echo new > "$new/data.txt"
  cp "examples/start/$2" "$app/" && sed 's/"1\.0\.0"/"2.0.0"/; s/'"'"'1\.0\.0'"'"'/'"'"'2.0.0'"'"'/' "examples/start/$2" > "$new/$2"
  cmp -s "$app/$2" "$new/$2" && { echo "snippets: $2 names no version 1.0.0"; return 1; } || true
}
build_snippets() {
  snippet_builds node app.js && snippet_builds python app.py
  snippet_builds csharp App.cs && snippet_builds go main.go
  local csharp="$out/csharp/packages/finisherkit/$version"
  for dir in app new; do
    mcs -nologo -warnaserror -out:"$out/csharp/$dir/App.exe" "$out/csharp/$dir/App.cs" \
      "$csharp/contentFiles/cs/any/FinisherKit.cs" && rm "$out/csharp/$dir/App.cs"
  done
  cp "$csharp/runtimes/linux-x64/native/"* "$out/csharp/app/"
  mkdir -p "$out/go/app/kit" && cp "$finisher" "$out/go/app/kit/finisher"
  for dir in app new; do
    (cd "$out/go/$dir" && export GOCACHE="$out/go/cache" GOPATH="$out/go/path" GOPROXY=off GOFLAGS=-mod=mod &&
     quiet init.log go mod init app && rm init.log &&
     go mod edit -require="finisher/kit@v$version" -replace="finisher/kit=$packages/finisher-kit-go-$version" &&
     go build -o app . && rm go.mod main.go)
  done
}
timed "Snippets: builds" build_snippets

status=0
snippet() { python3 tests/snippet_round.py "$1" "$tool" "$out/$1/app" "$out/$1/new" "${@:2}" || status=1; }
snippet node node "$out/node/app/app.js"
snippet python "$out/python/venv/bin/python" "$out/python/app/app.py"
snippet csharp mono "$out/csharp/app/App.exe"
snippet go "$out/go/app/app"
web_server="$PWD/tests/support/http_server.py"
(cd "$out/node" && node kit_node.js "$tool" "$web_server") || status=1
round() { python3 tests/bindings_round.py "$@" || status=1; }
round node - - "$tool" "$out/node/round"
round python - - "$tool" "$out/python/round.py"
round csharp - - "$tool" "$out/csharp/bin/round" "$out/csharp/bin"/{Round.exe,libfinisher_kit.so,FinisherKit.finisher}
round go - "$finisher" "$tool" "$out/go/round"
round delphi - "$finisher" "$tool" "$out/delphi/Round"
exit $status
