#!/usr/bin/env bash
# Every DLL the Windows programs import is one of Windows' own: the C and C++
# runtimes, winpthread, zlib, FFmpeg, OpenCV and curl are all linked in, so
# the programs run from any folder with nothing beside them.
# Usage: windows_imports.sh OBJDUMP FOLDER   (every .exe in FOLDER, as packed)
set -euo pipefail
objdump="$1"
shopt -s nullglob
programs=("$2"/*.exe)
[ "${#programs[@]}" -ge 3 ] || { echo "FAIL: no programs in $2" >&2; exit 1; }

# The system's own DLLs the programs may use (msvcrt.dll is the C runtime
# every Windows has in System32; mingw-w64's code is built against it).
allowed=(advapi32.dll bcrypt.dll comctl32.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll ole32.dll
  oleaut32.dll secur32.dll shell32.dll shlwapi.dll user32.dll ws2_32.dll wldap32.dll normaliz.dll
  iphlpapi.dll shcore.dll uxtheme.dll winmm.dll version.dll ntdll.dll rpcrt4.dll)

status=0
for program in "${programs[@]}"; do
  imports="$("$objdump" -p "$program" | awk '/DLL Name:/ { print tolower($3) }' | sort -u)"
  if [ -z "$imports" ]; then
    echo "FAIL $program: no import table read" >&2
    status=1
    continue
  fi
  for dll in $imports; do
    if [[ " ${allowed[*]} " != *" $dll "* && "$dll" != api-ms-win-* ]]; then
      echo "FAIL $(basename "$program") imports $dll, which is not part of Windows" >&2
      status=1
    fi
  done
  echo "$(basename "$program"): $(echo $imports)"
done
exit "$status"
