#!/usr/bin/env bash
# Removes build folders, but never while Orvanta runs from one, never throws
# away unsent clips without being told to, and names the clips, settings and
# logs it deletes with them.
#
#   clean.sh FORCE BUILD_DIR...
#
# A build folder is one CMake configured (it holds CMakeCache.txt): anything
# else, a home folder given by mistake say, is left alone. What is the user's
# in it lies where the programs ran: clips/ (with the clips' .mp4 files at any
# depth under it), config.json and the log, wherever the programs were started.
set -euo pipefail
force="$1"
shift

# The files under DIR that match find's tests, relative to DIR, so that the
# folder's own path (a parent named "clips", a "*" in a name) plays no part.
find_in() {
  local dir="$1"
  shift
  (cd "$dir" && find . "$@" -print | sed 's|^\./||' | sort)
}

unsent_clips() { find_in "$1" -type f -path '*/clips/*' -name '*.mp4'; }

dirs=()
for dir in "$@"; do
  [ -d "$dir" ] || continue
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    echo "Not deleting $dir: it is not a build folder (it holds no CMakeCache.txt)." >&2
    exit 1
  fi
  dirs+=("$dir")
done

for dir in "${dirs[@]}"; do
  while IFS= read -r lock; do
    [ -n "$lock" ] || continue
    if ! flock -n "$dir/$lock" true 2>/dev/null; then
      echo "Orvanta runs from $dir/$(dirname "$lock") (something holds $dir/$lock)." >&2
      echo "Stop it first (the tray's \"Exit Orvanta\"), then run make clean again." >&2
      exit 1
    fi
  done < <(find_in "$dir" -type f \( -name orvanta_agent.lock -o -name orvanta_tray.lock \))
done

if [ "$force" != 1 ]; then
  for dir in "${dirs[@]}"; do
    mapfile -t clips < <(unsent_clips "$dir")
    [ ${#clips[@]} -gt 0 ] || continue
    echo "$dir holds ${#clips[@]} clip(s) that were not sent:" >&2
    for clip in "${clips[@]:0:5}"; do echo "  $dir/$clip" >&2; done
    [ ${#clips[@]} -le 5 ] || echo "  ... and $((${#clips[@]} - 5)) more" >&2
    echo "Move them somewhere safe, or run 'make clean FORCE=1' to delete them with the build." >&2
    exit 1
  done
fi

for dir in "${dirs[@]}"; do
  while IFS= read -r clip; do
    [ -z "$clip" ] || echo "Deleting unsent clip $dir/$clip"
  done < <(unsent_clips "$dir")
  while IFS= read -r file; do
    [ -z "$file" ] || echo "Deleting $dir/$file"
  done < <(find_in "$dir" -type f \( -name config.json -o -name 'orvanta_agent.log*' \))
  rm -rf -- "$dir"
done
