#!/usr/bin/env bash
# Runs the cross-built Windows tests under wine: usage BUILD_DIR [JOBS].
#
# Each run gets a wine prefix of its own, made afresh inside the build folder,
# so nothing of an earlier run or of the user's own ~/.wine takes part; the
# end-of-session test gets a second one (wineprefix-session), since an end of
# session ends every program with a window in its prefix. Both say they are
# Windows 10, the oldest Windows the programs are made for (wine's own default
# is older). The window and tray tests need a screen: a virtual X display of
# the run's own (Xvfb) serves them, and wine's desktop process provides the
# notification area there. The prefixes are set up before the tests start so
# that parallel tests never race to create them. The installer's tests need
# the installer: the package is built first.
set -euo pipefail
build_dir="$(realpath "$1")"
jobs="${2:-2}"

export WINEPREFIX="$build_dir/wineprefix"
session_prefix="$build_dir/wineprefix-session"
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET and no HTML engine: a fresh prefix would otherwise offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
# wine writes Windows file names in the character set of the Unix locale:
# under the C locale (a bare shell, as CI's may be) a name outside ASCII,
# such as the tests' "Prüfung" and "Тест" folders, cannot be made at all.
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in
  *.UTF-8 | *.utf8 | *.UTF8 | *.utf-8) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac

# The display number Xvfb picked itself comes back on a pipe.
display_pipe="$(mktemp -u)"
mkfifo "$display_pipe"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_pipe" 2>/dev/null &
xvfb_pid=$!
read -r display_number <"$display_pipe"
rm -f "$display_pipe"
export DISPLAY=":$display_number"
finish() {
  wineserver -k 2>/dev/null || true
  WINEPREFIX="$session_prefix" wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap finish EXIT

# The package is built while the prefixes are made.
bash "$(dirname "${BASH_SOURCE[0]}")/windows-package.sh" "$build_dir" >/dev/null &
package_made=$!
make_prefix() {
  WINEPREFIX="$1" wineboot --init
  WINEPREFIX="$1" wine reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null
}
rm -rf "$WINEPREFIX" "$session_prefix"
make_prefix "$WINEPREFIX" &
shared_made=$!
make_prefix "$session_prefix" &
session_made=$!
wait "$shared_made"
wait "$session_made"
wait "$package_made"
# The end-of-session test needs the process ids to count up from its own
# start, as in a prefix that nothing else has run in: its set-up is over first.
# So is the shared prefix's: a test program started while wineboot still
# updates it once ended at once, and its tests could not even be listed.
WINEPREFIX="$session_prefix" wineserver -w
wineserver -w
# The encoder and ffprobe the tests look for on the program search path.
if [ -d "$build_dir/ffmpeg" ]; then
  WINEPATH="$(winepath -w "$build_dir/ffmpeg")"
  export WINEPATH
fi

status=0
# Two upload cases cannot be shown under wine. Its Schannel checks no
# certificate, so a client told to check takes a self-signed one; and the
# failed-deletion case's server replaces the clip while the upload still has
# it open, which Windows does not allow. Both are proven on Linux.
skipped='SelfSignedRefusedWhenVerifying|UploadTest.FailedDeletionIsLogged'
ctest --test-dir "$build_dir" --output-on-failure --timeout 600 -j "$jobs" -E "$skipped" || status=$?
# A prefix's wine server ends once its last program has; wait for both so the
# run leaves nothing behind. A program still running a minute after the
# tests (one a test failed to end, or one that hangs on its way out) is ended
# so that it cannot hold the run, and fails it: the programs must exit.
for prefix in "$WINEPREFIX" "$session_prefix"; do
  if ! WINEPREFIX="$prefix" timeout 60 wineserver -w; then
    echo "FAIL: programs still ran in $prefix a minute after the tests; ended them." >&2
    WINEPREFIX="$prefix" wineserver -k || true
    status=1
  fi
done
exit "$status"
