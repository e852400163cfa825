# Sourced: installs the build and test tools on Debian when any is missing, and
# gives start_wine_prefix for the Windows tests.
packages=(cmake ninja-build g++ g++-mingw-w64-i686 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
          googletest libssl-dev openssl wine wine32:i386 wine64 clang libclang-rt-14-dev zip unzip python3
          xvfb pkg-config mono-mcs golang-go fp-compiler nodejs node-typescript python3-venv python3-build
          sudo passwd strace libcurl4-openssl-dev ca-certificates curl libzstd-dev xz-utils patch zstd)
# xvfb: the window's tests; from mono-mcs on: the packages and bindings and their rounds;
# sudo and passwd: the per-machine test's unprivileged user and its one elevation; strace:
# its kills of the elevated run; libcurl's header: the kit's fetching (the library is opened
# when it fetches); ca-certificates: the fetching tests' test authority; curl: the fetching
# benchmark's yardstick; libzstd-dev: the native builds' zstd (the MinGW builds' is built from
# Debian's source by scripts/zstd.sh, below); zstd: the release tool's test reads its files with it
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null || missing+=(npm)  # some builds of nodejs carry their own npm
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

bash scripts/zstd.sh build/zstd

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Run through sudo, the tests' finishers would take themselves for elevated ones and
# refuse every ordinary run: the elevation's own marks stay with the test that makes one.
unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND PKEXEC_UID
unset DISPLAY WAYLAND_DISPLAY

# koffi, through which the npm package calls the kit, at the version its package.json
# names: fetched once from the npm registry into DIR, and used only when it is the
# tarball that was tested (its SHA-512). Prints the tarball's path.
KOFFI_SHA512=EE31wJCADvsUntlzrbWvSh9Eii6hRJRWYSREWqWnKT+f3j0PWt7cFp7Gzb6FKtEk/yBIJu/HxfzfDl+FcDp1Sg==
fetch_koffi() {
  local version=$(node -p 'require("./packages/npm/package.json").dependencies.koffi')
  local tgz="$1/koffi-$version.tgz"
  [ -f "$tgz" ] || { mkdir -p "$1" && (cd "$1" && npm pack --silent "koffi@$version" >/dev/null); }
  [ "$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)" = "$KOFFI_SHA512" ] ||
    { echo "koffi: $tgz is not the tarball tested" >&2; rm -f "$tgz"; return 1; }
  echo "$(cd "$1" && pwd)/koffi-$version.tgz"
}

# A prefix inside the build tree, made once before the tests share it.
start_wine_prefix() {
  mkdir -p "$(dirname "$1")"
  export WINEPREFIX="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
  [ -f "$WINEPREFIX/system.reg" ] || { echo "== making a Wine prefix (about 20 s)"; wineboot -i >/dev/null 2>&1 || true; }
  wineserver -w || true
  # A second drive letter for the same directory: Y: is C: spelled otherwise.
  ln -sfn ../drive_c "$WINEPREFIX/dosdevices/y:"
  # One server for all tests, holding none of their output pipes (a server started by
  # the first test would keep that test's pipe open until the last test ends).
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true  # its services too
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
}
