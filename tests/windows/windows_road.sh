#!/usr/bin/env bash
# The whole road of a clip on the Windows code, under wine: orvanta_replay.exe
# replays a room video with two spells of motion through the agent's
# pipeline, the cross-built ffmpeg.exe beside it transcodes each clip, and
# curl over Schannel posts them to the build machine's own upload receiver on
# 127.0.0.1 over HTTPS. Two H.264 clips with the index first must arrive, and
# the clips folder must end empty.
#
# Usage: windows_road.sh RECEIVER REPLAY.exe   (wine's settings come from the
# environment, as the Windows test runner sets them)
set -euo pipefail
receiver="$1"
replay="$2"
key="windows-road-key"

work="$(mktemp -d)"
receiver_pid=""
finish() {
  if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; wait "$receiver_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work/replay.log" "$work/receiver.log"; do
    [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

[ -x "$receiver" ] || fail "no upload receiver at $receiver: the Linux build (make test) makes it"

bin="$work/Orvanta bin"
mkdir -p "$bin"
cp "$replay" "$bin/"

# A grey room with a light square that moves from 1 s to 3 s, stands still
# until 11 s, moves back from 11 s to 13 s and stands still to the end at 20 s:
# each still spell outlasts the background settling plus the 2 s without
# motion that close a clip.
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "color=c=0x505050:s=320x240:r=10:d=20" -f lavfi -i "color=c=0xaaaaaa:s=60x60:r=10" \
  -filter_complex "[0][1]overlay=x='20+100*clip(t-1,0,2)-100*clip(t-11,0,2)':y=90:shortest=1:eval=frame" \
  -c:v libx264 -pix_fmt yuv420p "$work/room.mp4"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

exec 3< <(ORVANTA_RECEIVER_KEY="$key" exec "$receiver" --listen 127.0.0.1 --port 0 --storage "$work/storage" \
  --cert "$work/cert.pem" --cert-key "$work/key.pem" 2>&1)
receiver_pid=$!
# The receiver says where it listens, then logs one line per request.
url=""
while IFS= read -r line <&3; do
  echo "$line" >>"$work/receiver.log"
  if [[ $line =~ Listening\ on\ (https://127\.0\.0\.1:[0-9]+/) ]]; then
    url=${BASH_REMATCH[1]}
    break
  fi
done
[ -n "$url" ] || fail "the receiver did not come up"
cat <&3 >>"$work/receiver.log" &

# The replay's agent folder as the package lays it out: ffmpeg.exe beside the
# agent, found there and not on the search path.
agent="$work/agent folder"
mkdir -p "$agent"
cp "$(dirname "$replay")/ffmpeg.exe" "$agent/"
unset WINEPATH
# wine's Schannel does not check certificates, so "verify_tls" could not be
# proven here either way; the certificate rules are proven on Linux.
printf '{\r\n  "pc_id": "road_pc",\r\n  "upload_url": "%sapi/upload.php",\r\n  "api_key": "%s",\r\n  "verify_tls": false,\r\n  "record_idle_seconds": 2.0,\r\n  "transcode_for_browser": true\r\n}\r\n' \
  "$url" "$key" >"$agent/config.json"

wine "$bin/orvanta_replay.exe" "$(winepath -w "$work/room.mp4")" "$(winepath -w "$agent")" \
  >"$work/replay.log" 2>&1 || fail "orvanta_replay.exe failed"
tr -d '\r' <"$work/replay.log" >"$work/replay.txt"

grep -qxF "[FFMPEG] Using ffmpeg at: $(winepath -w "$agent/ffmpeg.exe")" "$work/replay.txt" ||
  fail "ffmpeg.exe beside the agent not used"
[ "$(grep -c '^\[REC\] Started ' "$work/replay.txt")" = 2 ] || fail "not two clips recorded"
[ "$(grep -c '^\[UPLOAD\] Deleted local file after success: ' "$work/replay.txt")" = 2 ] || fail "not two uploads"
grep -qxF "[Orvanta] Agent stopped." "$work/replay.txt" || fail "the replay did not stop in order"

shopt -s nullglob
arrived=("$work/storage/road_pc/"*_h264.mp4)
[ "${#arrived[@]}" = 2 ] || fail "${#arrived[@]} clips arrived, not 2"
for clip in "${arrived[@]}"; do
  codec="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 "$clip")"
  [ "$codec" = h264 ] || fail "$clip is $codec, not h264"
  # Faststart: the index (moov) before the frames (mdat).
  python3 - "$clip" <<'PY' || fail "$clip does not have its index first"
import struct, sys
boxes = []
with open(sys.argv[1], "rb") as f:
    while True:
        head = f.read(8)
        if len(head) < 8:
            break
        size, kind = struct.unpack(">I4s", head)
        if size == 1:
            size = struct.unpack(">Q", f.read(8))[0]
            f.seek(size - 16, 1)
        else:
            f.seek(size - 8, 1)
        boxes.append(kind.decode("latin-1"))
sys.exit(0 if "moov" in boxes and "mdat" in boxes and boxes.index("moov") < boxes.index("mdat") else 1)
PY
done
left=("$agent/clips/"*)
[ "${#left[@]}" = 0 ] || fail "the clips folder still holds: ${left[*]}"
echo "Two H.264 faststart clips arrived over HTTPS; the clips folder is empty."
