#!/usr/bin/env bash
# Removes build folders, but never throws away unsent clips without being told
# to, and names the settings and logs it deletes with them.
#
#   clean.sh FORCE BUILD_DIR...
set -euo pipefail
force="$1"
shift

for dir in "$@"; do
  [ -d "$dir" ] || continue
  clips="$(find "$dir" -path "$dir/*/clips/*" -type f -name '*.mp4' -not -path '*/tests/*' 2>/dev/null | wc -l)"
  if [ "$clips" -gt 0 ] && [ "$force" != 1 ]; then
    echo "$dir holds $clips clip(s) that were not sent:" >&2
    find "$dir" -path "$dir/*/clips/*" -type f -name '*.mp4' -not -path '*/tests/*' | head -n 5 | sed 's/^/  /' >&2
    echo "Move them somewhere safe, or run 'make clean FORCE=1' to delete them with the build." >&2
    exit 1
  fi
done

for dir in "$@"; do
  [ -d "$dir" ] || continue
  find "$dir" \( -name config.json -o -name 'orvanta_agent.log*' \) -not -path '*/tests/*' 2>/dev/null |
    while read -r file; do echo "Deleting $file"; done
  rm -rf "$dir"
done
