#!/usr/bin/env bash
# make install / uninstall / clean on throwaway folders: what they copy, the
# menu and login entries a desktop starts the tray from, the settings taken
# over, what they keep, that nothing of the user's goes, that unsent clips are
# never deleted unasked and that nothing is removed under a running Orvanta.
set -euo pipefail
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
work="$(mktemp -d)"
lock_fd=""
# A stand-in agent started from an installed folder; stopped here should a
# check fail before the uninstall it tests stops it.
agent_pid=""
trap '[ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
PROGRAMS=(orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay)

# Stand-ins for the built programs. The tray, once started, says how: its
# program file, its folder, its process, its session and where its output
# goes, into the file or pipe that ORVANTA_TEST_REPORT names.
bin="$work/bin"
mkdir -p "$bin"
for program in "${PROGRAMS[@]}"; do printf '#!/bin/sh\n' >"$bin/$program"; done
cat >"$bin/orvanta_tray" <<'EOF'
#!/bin/sh
[ -z "$ORVANTA_TEST_REPORT" ] ||
  printf '%s|%s|%s|%s|%s\n' "$0" "$(pwd)" "$$" "$(ps -o sid= -p $$ | tr -d ' ')" "$(readlink /proc/$$/fd/1)" >"$ORVANTA_TEST_REPORT"
EOF
chmod +x "$bin"/*
# A 1x1 PNG, standing in for the icon the build draws.
base64 -d >"$bin/orvanta.png" <<'EOF'
iVBORw0KGBoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==
EOF

install_into() { # PREFIX [env...]: installs, with no desktop unless one is given
  local prefix="$1"
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY "$@" timeout 30 \
    bash "$scripts/install.sh" install "$bin" "$prefix" "$work/autostart" "$work/applications"
}
uninstall_from() { # PREFIX PURGE
  timeout 30 bash "$scripts/install.sh" uninstall "$1" "$work/autostart" "$work/applications" "$2"
}

# Runs COMMAND... with ORVANTA_TEST_REPORT on a pipe and prints what the tray
# it starts reports; fails when no tray reports within 20 s.
tray_started_by() {
  local pipe="$work/report"
  rm -f "$pipe" && mkfifo "$pipe"
  ORVANTA_TEST_REPORT="$pipe" "$@" >"$work/started_by.out" 2>&1 || fail "$* failed: $(cat "$work/started_by.out")"
  timeout 20 cat "$pipe" || fail "no tray started by $*"
}

# --- install: into folders named as users name them ---------------------------
# Each prefix: the programs and the icon are there, both entries are valid and
# start the installed tray as a desktop starts them, the hint to start it by
# hand works pasted into a shell, and the install starts the tray detached.
prefixes=(
  "$work/home/.local/share/orvanta"
  "$work/home/My Videos/Orvanta app"
  "$work/home/it's \"odd\" \$HOME \`x\` back\\slash/orvanta"
)
for prefix in "${prefixes[@]}"; do
  report="$(tray_started_by install_into "$prefix" DISPLAY=:99)"
  IFS='|' read -r started_as started_in pid sid output <<<"$report"
  [ "$started_as" = "$prefix/orvanta_tray" ] && [ "$started_in" = "$prefix" ] ||
    fail "install started '$started_as' in '$started_in', not the tray in $prefix"
  [ "$pid" = "$sid" ] || fail "the tray started by install is not detached into a session of its own"
  [ "$output" = /dev/null ] || fail "the tray started by install holds on to its output ($output)"
  grep -qF "Started the tray" "$work/started_by.out" || fail "install does not say it started the tray"
  for program in "${PROGRAMS[@]}"; do
    [ -x "$prefix/$program" ] || fail "$program not installed into $prefix"
  done
  cmp -s "$bin/orvanta.png" "$prefix/orvanta.png" || fail "icon not installed into $prefix"

  for entry in "$work/autostart/orvanta-tray.desktop" "$work/applications/orvanta.desktop"; do
    desktop-file-validate "$entry" || fail "$entry is not a valid desktop entry"
    grep -qxF "Icon=${prefix//\\/\\\\}/orvanta.png" "$entry" || fail "$entry does not show the installed icon"
    report="$(tray_started_by gio launch "$entry")"
    [ "${report%%|*}" = "$prefix/orvanta_tray" ] || fail "$entry starts '${report%%|*}', not $prefix/orvanta_tray"
  done

  hint="$(install_into "$prefix" | sed -n 's/.* with: //p')"
  [ -n "$hint" ] || fail "install without a desktop gives no command to start the tray"
  report="$(tray_started_by bash -c "$hint")"
  [ "${report%%|*}" = "$prefix/orvanta_tray" ] || fail "the hint '$hint' does not start the installed tray"
done
plain="${prefixes[0]}"
install_into "$plain" >/dev/null
grep -qxF "Exec=\"$plain/orvanta_tray\"" "$work/autostart/orvanta-tray.desktop" ||
  fail "autostart does not start the installed tray"

# When the tray is not started, and what install refuses.
exec {lock_fd}>"$plain/orvanta_tray.lock"
flock -n "$lock_fd"
out="$(install_into "$plain" DISPLAY=:99 ORVANTA_TEST_REPORT="$work/unexpected")"
exec {lock_fd}>&-
grep -qF "still runs; no second one started" <<<"$out" || fail "install does not say a tray already runs: $out"
out="$(install_into "$plain" ORVANTA_TEST_REPORT="$work/unexpected")"
grep -qF "No desktop here" <<<"$out" || fail "install without a display does not say why the tray is not started: $out"
[ ! -e "$work/unexpected" ] || fail "install started a second tray or one without a display"
if install_into "$work/home/100%/orvanta" >/dev/null 2>&1; then fail "install into a path with % succeeded"; fi

# --- install: the settings of the build folder ----------------------------------
# case: what the installed folder holds | what the build folder holds | expected afterwards | what install says
settings_cases=(
  "none|build|build|took over"
  "own|build|own|kept"
  "none|none|none|first start"
)
for case in "${settings_cases[@]}"; do
  IFS='|' read -r installed built expected says <<<"$case"
  prefix="$work/settings/$installed-$built"
  mkdir -p "$prefix"
  rm -f "$bin/config.json"
  [ "$installed" = none ] || printf '{"api_key": "own"}\n' >"$prefix/config.json"
  if [ "$built" = build ]; then printf '{"api_key": "from the build"}\n' >"$bin/config.json" && chmod 644 "$bin/config.json"; fi
  out="$(install_into "$prefix")"
  grep -qF "$says" <<<"$out" || fail "settings case '$case': install says: $out"
  case "$expected" in
    none) [ ! -e "$prefix/config.json" ] || fail "settings case '$case': a config.json appeared" ;;
    own) grep -qF '"own"' "$prefix/config.json" || fail "settings case '$case': the installed settings were replaced" ;;
    build)
      cmp -s "$bin/config.json" "$prefix/config.json" || fail "settings case '$case': not taken over"
      [ "$(stat -c %a "$prefix/config.json")" = 600 ] || fail "settings case '$case': taken-over settings readable by others"
      ;;
  esac
done
rm -f "$bin/config.json"

# --- uninstall: what goes, what stays -----------------------------------------
# Fills PREFIX with what Orvanta writes there: settings, logs, locks, status
# and unsent clips (one a transcoded copy, one a second clip in its second).
orvanta_files_into() {
  local prefix="$1"
  install_into "$prefix" >/dev/null
  echo '{}' >"$prefix/config.json"
  echo line >"$prefix/orvanta_agent.log"
  echo line >"$prefix/orvanta_agent.log.1"
  echo '{}' >"$prefix/orvanta_status.json"
  : >"$prefix/orvanta_agent.lock"
  : >"$prefix/orvanta_tray.lock"
  echo '{}' >"$prefix/orvanta_refused.json"
  mkdir -p "$prefix/requests" "$prefix/preview"
  echo '{"request":"send_waiting"}' >"$prefix/requests/0001767225600000-42-0.request"
  echo jpeg >"$prefix/preview/preview.jpg"
  echo '{}' >"$prefix/preview/preview.json"
  mkdir -p "$prefix/clips"
  for clip in pc_20260314_081502.mp4 pc_20260314_081502_2.mp4 pc_20260314_081502_h264.mp4; do
    echo clip >"$prefix/clips/$clip"
  done
}
# ... and the user's own beside it: a PDF, a folder, a video in clips/.
users_files_into() {
  local prefix="$1"
  mkdir -p "$prefix/Documents" "$prefix/clips"
  echo pdf >"$prefix/tax return.pdf"
  echo note >"$prefix/Documents/notes.txt"
  echo video >"$prefix/clips/holiday.mp4"
}
users_files_intact() {
  [ -f "$1/tax return.pdf" ] && [ -f "$1/Documents/notes.txt" ] && [ -f "$1/clips/holiday.mp4" ]
}
orvanta_data_intact() {
  [ -f "$1/config.json" ] && [ -f "$1/orvanta_agent.log" ] && [ -f "$1/orvanta_agent.log.1" ] &&
    [ "$(find "$1/clips" -name 'pc_*.mp4' | wc -l)" = 3 ]
}
no_programs_left() {
  local file
  for file in "${PROGRAMS[@]}" orvanta.png orvanta_agent.lock orvanta_tray.lock orvanta_status.json \
    orvanta_refused.json requests preview; do
    [ ! -e "$1/$file" ] || return 1
  done
}
entries_gone() { [ ! -e "$work/autostart/orvanta-tray.desktop" ] && [ ! -e "$work/applications/orvanta.desktop" ]; }

# case: folder | whose files are in it | PURGE
uninstall_cases=(
  "own|orvanta|0"
  "own|orvanta|1"
  "home|orvanta and user|0"
  "home|orvanta and user|1"
)
for case in "${uninstall_cases[@]}"; do
  IFS='|' read -r folder whose purge <<<"$case"
  if [ "$folder" = home ]; then prefix="$work/uninstall/home $purge"; else prefix="$work/uninstall/orvanta $purge"; fi
  orvanta_files_into "$prefix"
  [ "$whose" = orvanta ] || users_files_into "$prefix"
  # An agent running from the folder, as its program file tells.
  cp "$(command -v sleep)" "$prefix/orvanta_agent"
  agent_pid="$(cd "$prefix" && { ./orvanta_agent 1000 </dev/null >/dev/null 2>&1 & echo $!; })"
  out="$(uninstall_from "$prefix" "$purge")" || fail "uninstall case '$case' failed: $out"
  # An ended process has no program file, even before it is collected.
  if readlink "/proc/$agent_pid/exe" >/dev/null 2>&1; then fail "uninstall case '$case': the running agent was not stopped"; fi
  agent_pid=""
  entries_gone || fail "uninstall case '$case': menu or login entry left behind"
  [ "$whose" = orvanta ] || users_files_intact "$prefix" || fail "uninstall case '$case': the user's files are gone"
  if [ "$purge" = 0 ]; then
    no_programs_left "$prefix" || fail "uninstall case '$case': programs left behind"
    orvanta_data_intact "$prefix" || fail "uninstall case '$case': settings, clips or log deleted"
    grep -q "PURGE=1" <<<"$out" || fail "uninstall case '$case' does not say how to remove the rest"
  else
    for clip in pc_20260314_081502.mp4 pc_20260314_081502_2.mp4 pc_20260314_081502_h264.mp4; do
      grep -qxF "Deleted unsent clip $prefix/clips/$clip" <<<"$out" || fail "uninstall case '$case' does not name $clip"
    done
    if [ "$whose" = orvanta ]; then
      [ ! -e "$prefix" ] || fail "uninstall case '$case' left $prefix: $(ls -A "$prefix")"
    else
      [ -z "$(find "$prefix" -name 'orvanta*' -o -name config.json -o -name 'pc_*')" ] ||
        fail "uninstall case '$case' left Orvanta's files"
      [ "$(grep -c "^  $prefix/" <<<"$out")" = 3 ] && grep -qF "not Orvanta's" <<<"$out" ||
        fail "uninstall case '$case' does not say which files keep the folder: $out"
    fi
  fi
done

# Nothing goes while something holds the agent's lock, nor an entry of another folder's install.
prefix="$work/uninstall/running"
orvanta_files_into "$prefix"
exec {lock_fd}>"$prefix/orvanta_agent.lock"
flock -n "$lock_fd"
if uninstall_from "$prefix" 1 >/dev/null 2>"$work/err"; then fail "uninstall went ahead under a running agent"; fi
exec {lock_fd}>&-
grep -qF "Orvanta still runs from $prefix" "$work/err" || fail "uninstall does not say why it stopped: $(cat "$work/err")"
[ -x "$prefix/orvanta_tray" ] && orvanta_data_intact "$prefix" && [ -e "$work/applications/orvanta.desktop" ] ||
  fail "uninstall removed files under a running agent"
out="$(uninstall_from "$work/uninstall/never installed" 0)"
[ -e "$work/autostart/orvanta-tray.desktop" ] && [ -e "$work/applications/orvanta.desktop" ] ||
  fail "uninstalling another folder removed this install's entries"
grep -qF "starts Orvanta from another folder" <<<"$out" || fail "uninstall does not say why it kept the entries: $out"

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
