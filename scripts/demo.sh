#!/usr/bin/env bash
# `make demo`: the whole road of a clip without a camera or an upload service.
#
# Makes a sample video with ffmpeg's test sources (a shape that moves over a
# still room, stands still long enough for its clip to close, and moves
# again), starts the upload receiver on 127.0.0.1, points a settings file at
# it, and replays the video through the agent's own pipeline. The receiver
# stays up, showing what arrived in its gallery, until Ctrl+C.
#
# Usage: scripts/demo.sh [BUILD_DIR]    (everything lands in BUILD_DIR/demo)
set -euo pipefail

BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bin"
DEMO="$BUILD_DIR/demo"
# The receiver only listens on this machine; the key just shows where it goes.
KEY="orvanta-demo-key"

run_demo() {
  RECEIVER_PID=""
  trap '[ -z "$RECEIVER_PID" ] || { kill "$RECEIVER_PID" 2>/dev/null; wait "$RECEIVER_PID" 2>/dev/null; } || true' EXIT
  trap 'echo; echo "== Stopped."; exit 0' INT TERM HUP
  rm -rf "$DEMO"
  mkdir -p "$DEMO/agent"

  echo "== Making a sample video: $DEMO/room.mp4"
  # A room with two pieces of furniture; the shape moves from 1 s to 4 s, stands
  # still until 17 s, moves back from 17 s to 20 s and stands still until the end
  # at 34 s. Each still spell outlasts the background settling down after a move
  # (about 2 s) plus the 8 s without motion that close a clip.
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "color=c=0x3c4650:s=640x480:r=10:d=34" \
    -f lavfi -i "color=c=0xb4a078:s=110x110:r=10" \
    -filter_complex "[0]drawbox=x=40:y=300:w=200:h=140:color=0x5a4632:t=fill,drawbox=x=430:y=60:w=150:h=90:color=0x6e7882:t=fill[room];[room][1]overlay=x='60+120*clip(t-1,0,3)-120*clip(t-17,0,3)':y=170:eval=frame:shortest=1" \
    -c:v libx264 -pix_fmt yuv420p "$DEMO/room.mp4"

  echo "== Starting the upload receiver"
  exec 3< <(ORVANTA_RECEIVER_KEY="$KEY" exec "$BIN/orvanta_upload_receiver" \
    --listen 127.0.0.1 --port 0 --storage "$DEMO/storage" 2>&1)
  RECEIVER_PID=$!

  GALLERY=""
  while IFS= read -r line <&3; do
    echo "$line"
    if [[ $line =~ Listening\ on\ (http://[^ ]+) ]]; then
      GALLERY=${BASH_REMATCH[1]}
      break
    fi
  done
  if [ -z "$GALLERY" ]; then
    echo "The receiver did not start." >&2
    exit 1
  fi
  # From here on the receiver's lines (one per request) go straight to the terminal.
  cat <&3 &

  cat >"$DEMO/agent/config.json" <<EOF
{
  "pc_id": "demo_pc",
  "upload_url": "${GALLERY}api/upload.php",
  "api_key": "$KEY",
  "verify_tls": false,
  "fps": 10,
  "transcode_for_browser": true
}
EOF

  echo "== Replaying the video through the agent's pipeline (log in $DEMO/replay.log)"
  "$BIN/orvanta_replay" --plot "$DEMO/tuning.png" "$DEMO/room.mp4" "$DEMO/agent" 2>&1 | tee -i "$DEMO/replay.log"

  echo
  echo "== Done. The motion area of every frame is drawn in $DEMO/tuning.png."
  echo "   The clips are in $DEMO/storage; see them played at:"
  echo
  echo "     $GALLERY"
  echo
  echo "   The receiver keeps running until Ctrl+C."
  wait "$RECEIVER_PID"
}

# From a terminal the demo runs as a job of its own, which the terminal's
# Ctrl+C reaches alone. Were make, which started this script, to get it too, it
# could find the script already gone when it goes to wait for it, and end with
# "make: *** wait: No child processes".
if [ -t 2 ]; then
  set -m
  (run_demo)
else
  run_demo
fi
