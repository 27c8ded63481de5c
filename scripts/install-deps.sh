#!/usr/bin/env bash
# Installs every Debian/Ubuntu package that Orvanta's build, its tests and the
# programs themselves need. Safe to run again: it asks apt only for what is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config git
  # the agent's libraries
  libopencv-dev qt6-base-dev libgl-dev libcurl4-openssl-dev nlohmann-json3-dev
  # the PNG writer of the replay tool, here and in the Windows cross-build
  zlib1g-dev libz-mingw-w64-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev libssl-dev openssl
  # the encoder the agent runs, and ffprobe for the tests
  ffmpeg
  # a real display and tray host for the tray test, a browser for the playback test
  xvfb xauth trayer xdotool x11-utils libx11-dev chromium
  # Windows cross-build and its test runner
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
