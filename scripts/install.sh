#!/usr/bin/env bash
# Puts the programs into a per-user folder and starts the tray at login,
# or takes them away again.
#
#   install.sh install   BIN_DIR PREFIX AUTOSTART_DIR
#   install.sh uninstall PREFIX AUTOSTART_DIR [PURGE]
#
# The agent keeps config.json, clips/ and orvanta_agent.log in the folder that
# holds it, so after an install they live in PREFIX. Uninstalling keeps them
# (the settings hold the key, the clips may not be sent yet) unless PURGE is 1.
set -euo pipefail
PROGRAMS=(orvanta_agent orvanta_tray orvanta_check orvanta_resend orvanta_replay)

# Asks a running tray or agent started from PREFIX to stop as its menu's Exit
# does, so that no clip is cut off, and waits up to about 5 s for it to go.
stop_running() {
  local prefix="$1" pids=() pid exe
  for pid in $(pgrep -x 'orvanta_tray|orvanta_agent' 2>/dev/null || true); do
    exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
    case "$exe" in "$prefix"/orvanta_tray | "$prefix"/orvanta_agent) pids+=("$pid") ;; esac
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  echo "Stopping the running Orvanta in $prefix"
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "${pids[@]}" 2>/dev/null || return 0
    sleep 0.1
  done
}

case "${1:-}" in
  install)
    bin_dir="$2" prefix="$3" autostart_dir="$4"
    mkdir -p "$prefix" "$autostart_dir"
    prefix="$(cd "$prefix" && pwd -P)"
    stop_running "$prefix"
    install -m 755 "${PROGRAMS[@]/#/$bin_dir/}" "$prefix/"
    sed "s|@ORVANTA_TRAY@|$prefix/orvanta_tray|" "$(dirname "$0")/../orvanta_tray/orvanta-tray.desktop" \
      >"$autostart_dir/orvanta-tray.desktop"
    echo "Installed into $prefix; the tray starts at login ($autostart_dir/orvanta-tray.desktop)."
    echo "Start it now with: $prefix/orvanta_tray &"
    echo "Settings: $prefix/config.json (written at the agent's first start), log: $prefix/orvanta_agent.log"
    ;;
  uninstall)
    prefix="$2" autostart_dir="$3" purge="${4:-0}"
    rm -f "$autostart_dir/orvanta-tray.desktop"
    if [ -d "$prefix" ]; then
      prefix="$(cd "$prefix" && pwd -P)"
      stop_running "$prefix"
      if [ "$purge" = 1 ]; then
        rm -rf "$prefix"
        echo "Removed $prefix with its settings, clips and log."
      else
        rm -f "${PROGRAMS[@]/#/$prefix/}" "$prefix/orvanta_agent.lock" "$prefix/orvanta_tray.lock"
        rmdir "$prefix" 2>/dev/null || echo "Kept settings, clips and log in $prefix (make uninstall PURGE=1 removes them too)."
      fi
    fi
    echo "Orvanta is uninstalled; it no longer starts at login."
    ;;
  *)
    echo "usage: $0 install BIN_DIR PREFIX AUTOSTART_DIR | uninstall PREFIX AUTOSTART_DIR [PURGE]" >&2
    exit 2
    ;;
esac
