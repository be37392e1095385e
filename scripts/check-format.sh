#!/usr/bin/env bash
# Checks (or with --fix, applies) .clang-format on every tracked C++ file; generated tables are left as they are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' | grep -v '^frontend/')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if clang-format --dry-run --Werror "${files[@]}" 2>"$log"; then
  echo "${#files[@]} files keep to .clang-format"
  exit 0
fi
grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$log" | cut -d: -f1 | sort -u | sed 's/$/: not formatted (scripts\/check-format.sh --fix)/'
exit 1
