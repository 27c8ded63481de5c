#!/usr/bin/env bash
# make install / uninstall / clean on throwaway folders: what they copy, what
# they keep, that unsent clips are never deleted unasked and that nothing is
# removed under a running Orvanta.
set -euo pipefail
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin"
for program in orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay; do printf '#!/bin/sh\n' >"$work/bin/$program"; done
prefix="$work/home/.local/share/orvanta"
autostart="$work/home/.config/autostart"

bash "$scripts/install.sh" install "$work/bin" "$prefix" "$autostart" >/dev/null
for program in orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay; do
  [ -x "$prefix/$program" ] || fail "$program not installed"
done
grep -qx "Exec=\"$prefix/orvanta_tray\"" "$autostart/orvanta-tray.desktop" || fail "autostart does not start the installed tray"

# What the agent wrote there is the user's.
echo '{}' >"$prefix/config.json"
mkdir -p "$prefix/clips" && echo clip >"$prefix/clips/pc_20260314_081502.mp4"
echo line >"$prefix/orvanta_agent.log"
bash "$scripts/install.sh" uninstall "$prefix" "$autostart" 0 >"$work/out"
[ -z "$(find "$prefix" -maxdepth 1 -name 'orvanta_*' -type f -not -name 'orvanta_agent.log')" ] || fail "programs left behind"
[ ! -e "$autostart/orvanta-tray.desktop" ] || fail "autostart entry left behind"
[ -f "$prefix/config.json" ] && [ -f "$prefix/clips/pc_20260314_081502.mp4" ] && [ -f "$prefix/orvanta_agent.log" ] ||
  fail "uninstall deleted settings, clips or log"
grep -q "PURGE=1" "$work/out" || fail "uninstall does not say how to remove the rest"
bash "$scripts/install.sh" uninstall "$prefix" "$autostart" 1 >/dev/null
[ ! -e "$prefix" ] || fail "PURGE=1 left $prefix"

# --- clean ----------------------------------------------------------------------
# A build folder under a folder named "tests" and with a blank in its name:
# neither may hide what is the user's in it.
build_folder() {
  local build="$1"
  mkdir -p "$build/bin/clips" "$build/tests"
  echo "CMAKE_PROJECT_NAME:STATIC=orvanta" >"$build/CMakeCache.txt"
  echo clip >"$build/bin/clips/pc_20260314_081502.mp4"
  echo '{}' >"$build/bin/config.json"
  echo line >"$build/bin/orvanta_agent.log"
  : >"$build/bin/orvanta_agent.lock"
}
build="$work/tests/my build"
build_folder "$build"
if bash "$scripts/clean.sh" 0 "$build" 2>"$work/err"; then fail "clean deleted unsent clips"; fi
[ -f "$build/bin/clips/pc_20260314_081502.mp4" ] || fail "clip gone"
grep -qF "$build/bin/clips/pc_20260314_081502.mp4" "$work/err" || fail "clean does not name the unsent clip"
grep -q "FORCE=1" "$work/err" || fail "clean does not say how to force it"

exec {lock_fd}>"$build/bin/orvanta_agent.lock"
flock -n "$lock_fd"
if bash "$scripts/clean.sh" 1 "$build" 2>"$work/err"; then fail "clean deleted the folder of a running agent"; fi
exec {lock_fd}>&-
[ -f "$build/bin/clips/pc_20260314_081502.mp4" ] && [ -f "$build/bin/config.json" ] ||
  fail "clean deleted files under a running agent"
grep -qF "Orvanta runs from $build/bin" "$work/err" || fail "clean does not say an agent runs: $(cat "$work/err")"

bash "$scripts/clean.sh" 1 "$build" >"$work/out"
[ ! -e "$build" ] || fail "FORCE=1 left the build folder"
for named in "unsent clip $build/bin/clips/pc_20260314_081502.mp4" "$build/bin/config.json" "$build/bin/orvanta_agent.log"; do
  grep -qxF "Deleting $named" "$work/out" || fail "clean deleted $named without saying so"
done

home="$work/clean/home"
mkdir -p "$home" && echo pdf >"$home/tax return.pdf"
if bash "$scripts/clean.sh" 1 "$home" 2>"$work/err"; then fail "clean deleted a folder that is no build folder"; fi
[ -f "$home/tax return.pdf" ] && grep -qF "not a build folder" "$work/err" || fail "clean touched a folder that is no build folder"
echo "install, uninstall and clean: ok"
