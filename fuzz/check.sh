#!/usr/bin/env bash
# Builds every fuzz target and runs each for a few seconds on its seeds (FUZZ_SECONDS, 3 by default), so that a
# target that no longer builds, or that fails on its seeds, is seen by the tests. The corpus grown by this short
# run is thrown away.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-3}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for src in "$root"/fuzz/*_fuzz.cpp; do
  target="$(basename "$src" _fuzz.cpp)"
  if ! bash "$root/fuzz/build.sh" "$target"; then
    echo "FAIL $target: does not build" >&2
    status=1
    continue
  fi
  mkdir -p "$scratch/$target" "$scratch/$target-crashes"
  corpora=("$scratch/$target")
  [ -d "$root/fuzz/$target-seeds" ] && corpora+=("$root/fuzz/$target-seeds")
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
  if (cd "$scratch" && OMP_NUM_THREADS=2 LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp" \
      "$root/build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=1048576 \
      -artifact_prefix="$scratch/$target-crashes/" "${dict[@]}" "${corpora[@]}" >"$scratch/$target.log" 2>&1); then
    echo "ok   $target: $(grep -o 'Done [0-9]* runs[^$]*' "$scratch/$target.log" | tail -1)"
  else
    echo "FAIL $target:" >&2
    tail -n 40 "$scratch/$target.log" >&2
    status=1
  fi
done
exit $status
