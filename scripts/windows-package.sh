#!/usr/bin/env bash
# Packs the cross-built Windows programs as BUILD_DIR/orvanta-windows-x64.zip:
# one folder Orvanta/ with the tray, the agent, the tools, ffmpeg.exe with its
# licence, the licences of the libraries inside the programs (licenses/) and
# a short README.txt. Every program is linked statically, so the
# folder needs nothing else. Usage: windows-package.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(realpath "$1")"
bin="$build_dir/bin"
zip_file="$build_dir/orvanta-windows-x64.zip"

for needed in orvanta_tray.exe orvanta_agent.exe ffmpeg.exe ffmpeg-COPYING.GPLv2.txt licenses; do
  [ -e "$bin/$needed" ] || { echo "$bin/$needed is missing: build with make windows-build first" >&2; exit 1; }
done

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/Orvanta"
# The programs and the tools beside them: every program the build put there.
cp -r "$bin"/*.exe "$bin/ffmpeg-COPYING.GPLv2.txt" "$bin/licenses" "$stage/Orvanta/"
# Without their symbols the programs are a third smaller; the build keeps them.
x86_64-w64-mingw32-strip "$stage"/Orvanta/orvanta_*.exe
# Notepad on older Windows shows a file with bare LF line ends as one line.
sed 's/$/\r/' "$repo/cmake/windows/README.txt" >"$stage/Orvanta/README.txt"

rm -f "$zip_file"
(cd "$stage" && zip -q -r -X "$zip_file" Orvanta)
echo "Wrote $zip_file:"
unzip -l "$zip_file" | sed -n '4,$p' | head -n -2
