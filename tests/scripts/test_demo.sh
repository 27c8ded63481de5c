#!/usr/bin/env bash
# make demo on a terminal: the sample video's two clips reach the receiver,
# and Ctrl+C then ends the demo, its receiver and make cleanly.
#
#   test_demo.sh BIN_DIR    (the folder with orvanta_replay and orvanta_upload_receiver)
set -euo pipefail
scripts="$(cd "$(dirname "$0")/../../scripts" && pwd)"
bin="$(cd "$1" && pwd)"
work="$(mktemp -d)"
terminal_pid=""
# Whatever happened, nothing of the demo outlives the test: the terminal goes
# (its hang-up ends the demo), and what still runs from this test's folder
# after that (the receiver) is killed. Left running, they would hold the
# test's output open, and its runner would wait for them for ever.
finish() {
  exec 7>&- 8<&- || true
  if [ -n "$terminal_pid" ] && kill -0 "$terminal_pid" 2>/dev/null; then
    kill -TERM "$terminal_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$terminal_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$terminal_pid" 2>/dev/null || true
  fi
  pkill -KILL -f -- "$work/" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; echo "--- what the terminal showed:" >&2; cat "$work/screen" >&2; exit 1; }

# The demo writes into BUILD_DIR/demo; the programs come from this build.
mkdir -p "$work/build"
ln -s "$bin" "$work/build/bin"
printf 'demo:\n\tbash %s/demo.sh %s/build\n' "$scripts" "$work" >"$work/Makefile"

# make under a terminal of its own, as a user runs it; what it shows comes out
# of a pipe. Nothing is typed on it: its input stays open and empty. Started in
# the background here, it would ignore Ctrl+C, as the shell's background jobs do.
mkfifo "$work/keys" "$work/screen.pipe"
env --default-signal=INT,QUIT script -qfec "make -s -f '$work/Makefile' demo" /dev/null <"$work/keys" >"$work/screen.pipe" &
terminal_pid=$!
exec 7>"$work/keys" 8<"$work/screen.pipe"

port=""
while IFS= read -r -t 120 line <&8; do
  printf '%s\n' "$line" >>"$work/screen"
  if [[ $line =~ Listening\ on\ http://127\.0\.0\.1:([0-9]+)/ ]]; then port=${BASH_REMATCH[1]}; fi
  [[ $line != *"keeps running until Ctrl+C"* ]] || break
done
[ -n "$port" ] || fail "the receiver never said where it listens"
grep -qF "== Done." "$work/screen" || fail "the demo did not get to its end"
[ "$(find "$work/build/demo/storage" -name '*_h264.mp4' | wc -l)" = 2 ] || fail "the receiver did not get both clips as H.264"
[ -z "$(find "$work/build/demo/agent/clips" -type f)" ] || fail "clips stayed behind in the replay's folder"

# Ctrl+C: the terminal sends SIGINT to the process group it has in front.
# script's child leads the terminal's session: make itself, or the shell that
# runs it (which one depends on the shell script picks).
leader="$(pgrep -P "$terminal_pid" | head -n 1)" || true
[ -n "$leader" ] || fail "nothing runs under the terminal"
front="$(ps -o tpgid= -p "$leader" | tr -d ' ')"
[ -n "$front" ] && [ "$front" -gt 0 ] || fail "the terminal has no foreground process group"
kill -INT -- "-$front"
timeout 60 cat <&8 >>"$work/screen" || fail "the terminal was still open 60 s after Ctrl+C"
status=0
wait "$terminal_pid" || status=$?
terminal_pid=""
[ "$status" = 0 ] || fail "make demo ended with status $status after Ctrl+C"
grep -qF "== Stopped." "$work/screen" || fail "the demo did not say it stopped"
if grep -qF "make: ***" "$work/screen"; then fail "make complained after Ctrl+C"; fi
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then fail "the receiver still listens after Ctrl+C"; fi
echo "demo and its Ctrl+C: ok"
