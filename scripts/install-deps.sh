#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Orvanta needs. Safe to run again: it asks
# apt only for what is missing.
#
#   install-deps.sh run   what building and running the programs and the upload receiver needs
#                         (make run, make install, make demo)
#   install-deps.sh all   that, plus the tests, the tools, the benchmarks and the Windows cross-build
#   install-deps.sh fuzz  what `make fuzz` needs: clang with its libFuzzer, and the settings' JSON library
#   install-deps.sh format  what scripts/check-format.sh needs: clang-format
set -euo pipefail
set_name="${1:-all}"

RUN_PACKAGES=(
  # build
  build-essential cmake pkg-config
  # the agent's libraries and the tray's toolkit
  libopencv-dev qt6-base-dev libgl-dev libcurl4-openssl-dev nlohmann-json3-dev
  # FFmpeg's own libraries, which read a network camera at whatever size it sends
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  # the encoder the agent runs, which the demo also makes its sample video with
  ffmpeg
  # the PNG writer of the replay tool
  zlib1g-dev
  # the upload receiver
  libcpp-httplib-dev libssl-dev
)
TEST_PACKAGES=(
  git
  # the test scripts find and signal processes (pgrep, pkill, ps)
  procps
  # the replay tool's PNG writer in the Windows cross-build
  libz-mingw-w64-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the test server's throwaway certificates
  openssl
  # the receiver's deployment: nginx in front of it, and the check of its systemd unit
  nginx systemd
  # a real display and tray host for the tray test, a browser for the playback test
  xvfb xauth trayer xdotool x11-utils libx11-dev chromium
  # the install test: the menu and login entries checked and started as a desktop does
  desktop-file-utils libglib2.0-bin
  # Windows cross-build, the libraries built for it from Debian's sources
  # (scripts/build-windows-deps.sh), its test runner, its zip and its installer
  mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 wine
  dpkg-dev nasm libz-mingw-w64-dev zip nsis
)

# libFuzzer ships in the compiler runtime package of clang's own version.
fuzz_packages() {
  local clang_major
  clang_major=$(apt-cache show --no-all-versions clang 2>/dev/null |
    sed -n 's/^Depends:.*clang-\([0-9][0-9]*\).*/\1/p' | head -n 1)
  echo build-essential cmake nlohmann-json3-dev clang "libclang-rt-${clang_major:-14}-dev"
}

case "$set_name" in
  run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
  all) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  fuzz) read -r -a PACKAGES <<< "$(fuzz_packages)" ;;
  format) PACKAGES=(clang-format git) ;;
  *) echo "usage: $0 [run|all|fuzz|format]" >&2; exit 2 ;;
esac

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
# Another apt run (an update in the background, say) may hold the lock for a while.
APT=(apt-get -o DPkg::Lock::Timeout=600)
$SUDO "${APT[@]}" update -q
$SUDO "${APT[@]}" install -y -q --no-install-recommends "${missing[@]}"
