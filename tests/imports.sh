#!/bin/sh
# The finisher imports KnownDLLs alone: the loader takes those from the system
# directory whatever lies beside the executable, while any other import is looked for in
# the executable's directory first, before main() runs (a DLL planted beside a copy of
# the finisher would run elevated before any check).
#   sh tests/imports.sh OBJDUMP FINISHER.EXE
set -eu
known="advapi32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll shell32.dll user32.dll"
imports=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$imports" ] || { echo "imports: no import read from $2" >&2; exit 1; }
for dll in $imports; do
  case " $known " in
    *" $dll "*) ;;
    *) echo "imports: $2 imports $dll, which is no KnownDLL" >&2; exit 1 ;;
  esac
done
echo "imports of $(basename "$2"): $(echo $imports)"
