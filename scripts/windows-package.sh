#!/usr/bin/env bash
# Packs the cross-built Windows programs twice, from one folder Orvanta/ with
# the tray, the agent, the tools, ffmpeg.exe with its licence, the licences of
# the libraries inside the programs (licenses/), the package's terms with
# Orvanta's own licence (LICENSE.txt) and a short README.txt:
#
#   BUILD_DIR/orvanta-windows-x64.zip         the folder, for a portable copy
#   BUILD_DIR/OrvantaSetup-{version}.exe      the installer (installer/orvanta.nsi)
#
# Every program is linked statically, so the folder needs nothing else. Its
# text files have Windows' line ends. Usage: windows-package.sh BUILD_DIR
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(realpath "$1")"
bin="$build_dir/bin"
zip_file="$build_dir/orvanta-windows-x64.zip"
build_nsh="$build_dir/installer/build.nsh"

for needed in orvanta_tray.exe orvanta_agent.exe ffmpeg.exe ffmpeg-COPYING.GPLv2.txt licenses \
  ../installer/orvanta_setup_helper.exe ../installer/build.nsh; do
  [ -e "$bin/$needed" ] || { echo "$bin/$needed is missing: build with make windows-build first" >&2; exit 1; }
done
version="$(sed -n 's/^!define VERSION "\(.*\)"$/\1/p' "$build_nsh")"
setup_file="$build_dir/OrvantaSetup-$version.exe"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
folder="$stage/Orvanta"
mkdir "$folder"
# The programs and the tools beside them: every program the build put there.
cp -r "$bin"/*.exe "$bin/ffmpeg-COPYING.GPLv2.txt" "$bin/licenses" "$folder/"
# Without their symbols the programs are a third smaller; the build keeps them.
x86_64-w64-mingw32-strip "$folder"/orvanta_*.exe
sed -e '/^<!-- README.txt ends here/,$d' -e 's/`//g; s/\[\([^]]*\)\]([^)]*)/\1/g' -e '/^# /{s/^# //;h;s/./=/g;H;x}' -e '/^## /{s/^## //;h;s/./-/g;H;x}' -e "s/{version}/$version/g" "$repo/docs/user/windows.md" >"$folder/README.txt"
# The package's terms, then Orvanta's own licence; the installer shows them.
cat "$repo/installer/package-terms.txt" "$repo/LICENSE" >"$folder/LICENSE.txt"
# Notepad on older Windows shows a file with bare LF line ends as one line.
find "$folder" -name '*.txt' -exec sed -i 's/\r*$/\r/' {} +

rm -f "$zip_file"
(cd "$stage" && zip -q -r -X "$zip_file" Orvanta)
echo "Wrote $zip_file:"
unzip -l "$zip_file" | sed -n '4,$p' | head -n -2

# The files the installer writes, one a line, as Windows names them: it
# writes the list into the folder before them, and the uninstaller removes
# exactly these, and then their folders when they are empty; nothing else.
package_files="$stage/package-files.txt"
(cd "$folder" && find . -type f | sort) | sed 's#^\./##; s#/#\\#g' >"$package_files"

rm -f "$setup_file"
makensis -V2 -WX -INPUTCHARSET UTF8 -DBUILD_NSH="$build_nsh" -DPROGRAM_DIR="$folder" \
  -DPACKAGE_FILES="$package_files" -DOUTPUT_DIR="$build_dir" "$repo/installer/orvanta.nsi"
echo "Wrote $setup_file ($(du -h "$setup_file" | cut -f1))"
