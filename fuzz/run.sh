#!/usr/bin/env bash
# Builds and runs a libFuzzer target: fuzz/run.sh <target> <seconds> [libFuzzer options...]
# <target> names fuzz/<target>_fuzz.cpp; the corpus lives in build-fuzz/<target>-corpus,
# crash inputs in build-fuzz/<target>-crashes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: fuzz/run.sh <target> <seconds>}"
seconds="${2:?usage: fuzz/run.sh <target> <seconds>}"
shift 2
src="$root/fuzz/${target}_fuzz.cpp"
[ -f "$src" ] || { echo "no fuzz target $src" >&2; exit 2; }

# libstdc++ 12's <expected> wants a compiler that announces C++20 concepts in full; clang 16 does
# the work but not the announcement, so it is told.
cxx="${FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null; then
  echo "installing clang-16 and its fuzzer runtime" >&2
  apt-get install -y clang-16 libclang-rt-16-dev >/dev/null
fi
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src")

# Sources: the target plus every src/ module whose header it includes, transitively.
declare -A seen=()
sources=()
queue=("$src")
while [ "${#queue[@]}" -gt 0 ]; do
  file="${queue[0]}"
  queue=("${queue[@]:1}")
  for header in $(grep -ho '#include "[^"]*\.hpp"' "$file" | sed 's/#include "\(.*\)"/\1/'); do
    [ -n "${seen[$header]:-}" ] && continue
    seen[$header]=1
    [ -f "$root/src/$header" ] || continue
    queue+=("$root/src/$header")
    cpp="$root/src/${header%.hpp}.cpp"
    if [ -f "$cpp" ]; then
      sources+=("$cpp")
      queue+=("$cpp")
    fi
  done
done

out="$root/build-fuzz"
mkdir -p "$out/$target-corpus" "$out/$target-crashes"
"$cxx" "${flags[@]}" "$src" "${sources[@]}" -o "$out/$target" -lfmt -lpthread
echo "built $out/$target from: ${sources[*]##*/}" >&2
seeds="$root/fuzz/$target-seeds"
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
corpora=("$out/$target-corpus")
[ -d "$seeds" ] && corpora+=("$seeds")
cd "$out"  # libFuzzer writes its job logs into the working folder
"$out/$target" -max_total_time="$seconds" -artifact_prefix="$out/$target-crashes/" -timeout=10 -rss_limit_mb=2048 "${dict[@]}" \
  "$@" "${corpora[@]}"
