#!/usr/bin/env bash
# Builds and runs a libFuzzer target: fuzz/run.sh <target> <seconds> [libFuzzer options...]
# <target> names fuzz/<target>_fuzz.cpp; the corpus lives in build-fuzz/<target>-corpus (seeded from
# fuzz/<target>-seeds when present), crash inputs in build-fuzz/<target>-crashes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: fuzz/run.sh <target> <seconds>}"
seconds="${2:?usage: fuzz/run.sh <target> <seconds>}"
shift 2
bash "$root/fuzz/build.sh" "$target"

out="$root/build-fuzz"
mkdir -p "$out/$target-corpus" "$out/$target-crashes"
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
corpora=("$out/$target-corpus")
[ -d "$root/fuzz/$target-seeds" ] && corpora+=("$root/fuzz/$target-seeds")
cd "$out"  # libFuzzer writes its job logs into the working folder
# Two threads: the parallel paths run, and the fuzzer keeps to about one core.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$out/$target" -max_total_time="$seconds" -artifact_prefix="$out/$target-crashes/" -timeout=10 -rss_limit_mb=2048 \
  -max_len=1048576 "${dict[@]}" "$@" "${corpora[@]}"
