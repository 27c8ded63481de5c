#!/usr/bin/env bash
# Puts the programs into a per-user folder with a menu entry for the tray,
# starts the tray at login and right away, or takes them away again.
#
#   install.sh install   BIN_DIR PREFIX AUTOSTART_DIR APPLICATIONS_DIR
#   install.sh uninstall PREFIX AUTOSTART_DIR APPLICATIONS_DIR [PURGE]
#
# The agent keeps config.json, clips/ and orvanta_agent.log in the folder that
# holds it, so after an install they live in PREFIX. Uninstalling keeps them
# (the settings hold the key, the clips may not be sent yet) unless PURGE is 1;
# even then only the files Orvanta puts there go, since PREFIX may be a folder
# that holds files of the user's too (PREFIX=$HOME, say).
set -euo pipefail
PROGRAMS=(orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay)
ICON=orvanta.png
# What the running programs leave beside themselves, whoever runs them.
RUN_FILES=(orvanta_agent.lock orvanta_tray.lock orvanta_status.json orvanta_refused.json orvanta_kept.json
  orvanta_pause.json)
# The folders they leave: the requests to the agent and the settings window's
# preview, each with the names that may be in it.
RUN_FOLDERS=(requests preview)
# What the user's use of the agent leaves there: kept unless PURGE is 1.
DATA_FILES=(config.json orvanta_agent.log orvanta_agent.log.1)
AUTOSTART_ENTRY=orvanta-tray.desktop
MENU_ENTRY=orvanta.desktop
ENTRY_TEMPLATE="$(dirname "$0")/../orvanta_tray/orvanta-tray.desktop"
# How long a tray or agent asked to stop may take: the agent finishes its clip
# and hands the queued ones on within 5 s, and the tray waits for it.
STOP_WAIT_SECONDS=10

# The path as a shell user pastes it: quoted when it holds anything but the
# characters every shell takes as they are.
shell_quoted() {
  if [[ $1 =~ ^[A-Za-z0-9_./+:@%=-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

# A program path as the Exec key of a desktop entry runs it: quoted, with the
# quoting's own escapes, then the escapes of every string value.
exec_value() {
  local path="$1"
  path="${path//\\/\\\\}"
  path="${path//\"/\\\"}"
  path="${path//\`/\\\`}"
  path="${path//\$/\\\$}"
  path="\"$path\""
  printf '%s' "${path//\\/\\\\}"
}

# The entry of the template for the tray in PREFIX, with its icon when there is
# one: the template's @ORVANTA_TRAY@ stands for the Exec value.
write_entry() {
  local prefix="$1" target="$2" exec line
  exec="$(exec_value "$prefix/orvanta_tray")"
  {
    while IFS= read -r line; do
      case "$line" in
        *@ORVANTA_TRAY@*) line="${line%%\"@ORVANTA_TRAY@\"*}$exec${line#*\"@ORVANTA_TRAY@\"}" ;;
      esac
      printf '%s\n' "$line"
      if [[ $line == Exec=* ]] && [ -f "$prefix/$ICON" ]; then
        printf 'Icon=%s\n' "${prefix//\\/\\\\}/$ICON"
      fi
    done <"$ENTRY_TEMPLATE"
  } >"$target.new"
  mv -f "$target.new" "$target"
}

# Whether ENTRY starts the tray of PREFIX, so that uninstalling one folder
# leaves the entries of another folder's install alone.
entry_is_for() {
  local entry="$1" prefix="$2"
  [ -f "$entry" ] || return 1
  grep -qxF "Exec=$(exec_value "$prefix/orvanta_tray")" "$entry"
}

# The running trays and agents started from PREFIX, by their program file.
running_from() {
  local prefix="$1" pid exe
  for pid in $(pgrep -x 'orvanta_tray|orvanta_agent' 2>/dev/null || true); do
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
    case "$exe" in "$prefix"/orvanta_tray | "$prefix"/orvanta_agent) echo "$pid" ;; esac
  done
}

# Asks a running tray or agent started from PREFIX to stop as its menu's Exit
# does, so that no clip is cut off, and waits for it to go.
stop_running() {
  local prefix="$1" pids
  mapfile -t pids < <(running_from "$prefix")
  [ ${#pids[@]} -gt 0 ] || return 0
  echo "Stopping the running Orvanta in $prefix"
  kill -TERM "${pids[@]}" 2>/dev/null || true
  # A process that has ended has no program file any more, even before its
  # parent has collected it.
  for _ in $(seq $((STOP_WAIT_SECONDS * 10))); do
    [ -n "$(running_from "$prefix")" ] || return 0
    sleep 0.1
  done
}

# Whether a program holds the lock file LOCK: the agent and the tray hold
# theirs with flock for as long as they run, however they were started.
lock_held() {
  [ -f "$1" ] && ! flock -n "$1" true 2>/dev/null
}

# Removes a file (or a link) that Orvanta put there; never a folder.
remove_file() {
  if [ -L "$1" ] || [ -f "$1" ]; then rm -f -- "$1"; fi
}

# The requests and the preview: only the names the programs write there.
remove_run_folders() {
  local prefix="$1" folder file
  for folder in "${RUN_FOLDERS[@]}"; do
    [ -d "$prefix/$folder" ] && [ ! -L "$prefix/$folder" ] || continue
    for file in "$prefix/$folder"/*; do
      case "${file##*/}" in
        *.request | *.part | preview.jpg | preview.json | preview.jpg.tmp | preview.json.tmp) remove_file "$file" ;;
      esac
    done
    rmdir -- "$prefix/$folder" 2>/dev/null || true
  done
}

# Whether NAME is a clip as the agent and its tools name them:
# {pc_id}_{YYYYmmdd_HHMMSS}[_N][_h264].mp4.
is_clip_name() {
  [[ $1 =~ _[0-9]{8}_[0-9]{6}(_[0-9]+)?(_h264)?\.mp4$ ]]
}

install_programs() {
  local bin_dir="$1" prefix="$2" autostart_dir="$3" applications_dir="$4" program
  if [[ $prefix =~ [%[:cntrl:]] ]]; then
    echo "Cannot install into $prefix: desktop menus cannot start a program whose path holds '%' or a control character." >&2
    exit 1
  fi
  for program in "${PROGRAMS[@]}"; do
    [ -f "$bin_dir/$program" ] || { echo "$bin_dir/$program is missing: build the programs first." >&2; exit 1; }
  done
  mkdir -p "$prefix" "$autostart_dir" "$applications_dir"
  prefix="$(cd "$prefix" && pwd -P)"
  stop_running "$prefix"
  install -m 755 "${PROGRAMS[@]/#/$bin_dir/}" "$prefix/"
  if [ -f "$bin_dir/$ICON" ]; then install -m 644 "$bin_dir/$ICON" "$prefix/"; fi
  write_entry "$prefix" "$autostart_dir/$AUTOSTART_ENTRY"
  write_entry "$prefix" "$applications_dir/$MENU_ENTRY"
  echo "Installed into $prefix; the tray starts at login ($autostart_dir/$AUTOSTART_ENTRY)"
  echo "and from the application menu ($applications_dir/$MENU_ENTRY)."
  take_over_settings "$bin_dir" "$prefix"
  echo "Log: $prefix/orvanta_agent.log"
  start_tray "$prefix"
}

# The settings of the build folder's agent, the upload address and key among
# them, become the installed agent's when it has none yet; its own are never
# replaced.
take_over_settings() {
  local bin_dir="$1" prefix="$2" settings="$2/config.json"
  if [ -e "$settings" ] || [ -L "$settings" ]; then
    if [ -f "$bin_dir/config.json" ] && ! cmp -s "$bin_dir/config.json" "$settings"; then
      echo "Settings: kept $settings; $bin_dir/config.json was not copied over it."
    else
      echo "Settings: $settings"
    fi
  elif [ -f "$bin_dir/config.json" ]; then
    # Readable by the user only, as the agent writes it: it holds the key.
    install -m 600 "$bin_dir/config.json" "$settings"
    echo "Settings: took over $bin_dir/config.json as $settings."
  else
    echo "Settings: $settings (written at the agent's first start)"
  fi
}

# Starts the installed tray detached, so that the install returns and the
# tray outlives it; not without a desktop, and not beside one that still runs.
start_tray() {
  local prefix="$1" hint
  hint="$(shell_quoted "$prefix/orvanta_tray") &"
  if lock_held "$prefix/orvanta_tray.lock"; then
    echo "The tray in $prefix still runs; no second one started."
  elif [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "No desktop here to show the tray on. Start it from the application menu, or with: $hint"
  else
    (cd "$prefix" && setsid -f "$prefix/orvanta_tray" </dev/null >/dev/null 2>&1)
    echo "Started the tray; once ended, Orvanta is in the application menu, or start it with: $hint"
  fi
}

uninstall_programs() {
  local prefix="$1" autostart_dir="$2" applications_dir="$3" purge="${4:-0}" entry lock file
  if [ -d "$prefix" ]; then
    prefix="$(cd "$prefix" && pwd -P)"
    stop_running "$prefix"
    for lock in orvanta_agent.lock orvanta_tray.lock; do
      if lock_held "$prefix/$lock"; then
        echo "Orvanta still runs from $prefix (something holds $lock): stop it, then uninstall again." >&2
        exit 1
      fi
    done
  fi
  for entry in "$autostart_dir/$AUTOSTART_ENTRY" "$applications_dir/$MENU_ENTRY"; do
    if entry_is_for "$entry" "$prefix"; then
      rm -f -- "$entry"
    elif [ -f "$entry" ]; then
      echo "Kept $entry: it starts Orvanta from another folder."
    fi
  done
  if [ -d "$prefix" ]; then
    for file in "${PROGRAMS[@]}" "$ICON" "${RUN_FILES[@]}"; do remove_file "$prefix/$file"; done
    remove_run_folders "$prefix"
    if [ "$purge" = 1 ]; then
      purge_data "$prefix"
    fi
    if rmdir -- "$prefix" 2>/dev/null; then
      echo "Removed $prefix."
    else
      report_left "$prefix" "$purge"
    fi
  fi
  echo "Orvanta is uninstalled from $prefix."
}

# Settings, log and clips: the clips one by one, since they were not sent.
purge_data() {
  local prefix="$1" file clip
  for file in "${DATA_FILES[@]}"; do
    if [ -L "$prefix/$file" ] || [ -f "$prefix/$file" ]; then
      rm -f -- "$prefix/$file"
      echo "Deleted $prefix/$file"
    fi
  done
  [ -d "$prefix/clips" ] && [ ! -L "$prefix/clips" ] || return 0
  for clip in "$prefix"/clips/*.mp4; do
    if { [ -f "$clip" ] || [ -L "$clip" ]; } && is_clip_name "${clip##*/}"; then
      rm -f -- "$clip"
      echo "Deleted unsent clip $clip"
    fi
  done
  rmdir -- "$prefix/clips" 2>/dev/null || true
}

# Why the folder stays: the user's data it keeps, and what is not Orvanta's
# (up to ten names, then how many more).
report_left() {
  local prefix="$1" purge="$2" name keeps_data=0 others=()
  while IFS= read -r -d '' name; do
    name="${name##*/}"
    case "$name" in
      config.json | orvanta_agent.log | orvanta_agent.log.1 | clips)
        if [ "$purge" = 1 ]; then others+=("$name"); else keeps_data=1; fi ;;
      *) others+=("$name") ;;
    esac
  done < <(find "$prefix" -mindepth 1 -maxdepth 1 -print0 | sort -z)
  if [ "$keeps_data" = 1 ]; then
    echo "Kept settings, clips and log in $prefix (make uninstall PURGE=1 removes them too)."
  fi
  [ ${#others[@]} -gt 0 ] || return 0
  echo "Left $prefix in place: it holds files that are not Orvanta's:"
  for name in "${others[@]:0:10}"; do echo "  $prefix/$name"; done
  [ ${#others[@]} -le 10 ] || echo "  ... and $((${#others[@]} - 10)) more"
}

case "${1:-}" in
  install)
    [ $# -eq 5 ] || { echo "usage: $0 install BIN_DIR PREFIX AUTOSTART_DIR APPLICATIONS_DIR" >&2; exit 2; }
    install_programs "$2" "$3" "$4" "$5"
    ;;
  uninstall)
    [ $# -ge 4 ] || { echo "usage: $0 uninstall PREFIX AUTOSTART_DIR APPLICATIONS_DIR [PURGE]" >&2; exit 2; }
    uninstall_programs "$2" "$3" "$4" "${5:-0}"
    ;;
  *)
    echo "usage: $0 install BIN_DIR PREFIX AUTOSTART_DIR APPLICATIONS_DIR | uninstall PREFIX AUTOSTART_DIR APPLICATIONS_DIR [PURGE]" >&2
    exit 2
    ;;
esac
