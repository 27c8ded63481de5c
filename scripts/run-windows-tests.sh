#!/usr/bin/env bash
# Runs the cross-built Windows tests under wine: usage BUILD_DIR [JOBS].
#
# Each run gets a wine prefix of its own, made afresh inside the build folder,
# so nothing of an earlier run or of the user's own ~/.wine takes part. No
# display is needed: the tests open no window, and the prefix is set up
# before the tests start so that parallel tests never race to create it.
set -euo pipefail
build_dir="$(realpath "$1")"
jobs="${2:-2}"

export WINEPREFIX="$build_dir/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET and no HTML engine: a fresh prefix would otherwise offer to install them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

rm -rf "$WINEPREFIX"
wineboot --init

status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=$?
# The prefix's wine server ends once its last program has; wait for it so the
# run leaves nothing behind.
wineserver -w
exit "$status"
