#!/usr/bin/env bash
# Checks that every C++ file in the repository is laid out as .clang-format
# says; lists the files that are not. `scripts/check-format.sh --fix` lays
# them out instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh format
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
bad=()
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    bad+=("$file")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "Not laid out as .clang-format says (scripts/check-format.sh --fix mends them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
