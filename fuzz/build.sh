#!/usr/bin/env bash
# Builds one libFuzzer target into build-fuzz/<target>: fuzz/build.sh <target>
# <target> names fuzz/<target>_fuzz.cpp. Its sources are found from its includes: for every src/ header reached,
# transitively, the module's own file (name.cpp) and its parts (name_*.cpp) join the build, so a module split into
# more files needs no list here. Nothing is rebuilt when the binary is newer than every source and header.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: fuzz/build.sh <target>}"
src="$root/fuzz/${target}_fuzz.cpp"
[ -f "$src" ] || { echo "no fuzz target $src" >&2; exit 2; }

# libstdc++ 12's <expected> wants a compiler that announces C++20 concepts in full; clang 16 does the work but not
# the announcement, so it is told.
cxx="${FUZZ_CXX:-clang++-16}"
missing=()
command -v "$cxx" >/dev/null || missing+=(clang-16)
for p in libclang-rt-16-dev libomp-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]} (clang 16, its fuzzer runtime and LLVM's OpenMP)" >&2
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

declare -A seen=()
files=("$src")
sources=()
queue=("$src")
while [ "${#queue[@]}" -gt 0 ]; do
  file="${queue[0]}"
  queue=("${queue[@]:1}")
  for header in $(grep -ho '^#include "[^"]*\.hpp"' "$file" | sed 's/#include "\(.*\)"/\1/'); do
    [ -n "${seen[$header]:-}" ] && continue
    seen[$header]=1
    [ -f "$root/src/$header" ] || continue
    files+=("$root/src/$header")
    queue+=("$root/src/$header")
    stem="$root/src/${header%.hpp}"
    for cpp in "$stem.cpp" "$stem"_*.cpp; do
      [ -f "$cpp" ] || continue
      [ -n "${seen[$cpp]:-}" ] && continue
      seen[$cpp]=1
      sources+=("$cpp")
      files+=("$cpp")
      queue+=("$cpp")
    done
  done
done

out="$root/build-fuzz"
objects="$out/obj"
mkdir -p "$objects"
libs=(libheif libpng libwebp libjpeg lcms2)
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fopenmp
       -I"$root/src" $(pkg-config --cflags "${libs[@]}"))
# One object per source, shared by the targets (same flags), compiled again when the source, any header reached
# or this script is newer; the stale ones are compiled side by side.
headers=()
for f in "${files[@]}"; do [[ "$f" == *.hpp ]] && headers+=("$f"); done
stale=()
objs=()
for cpp in "$src" "${sources[@]}"; do
  rel="${cpp#"$root"/}"
  obj="$objects/${rel//\//_}.o"
  objs+=("$obj")
  for f in "$cpp" "${headers[@]}" "${BASH_SOURCE[0]}"; do
    if [ ! -f "$obj" ] || [ "$f" -nt "$obj" ]; then stale+=("$cpp"); break; fi
  done
done
if [ ${#stale[@]} -gt 0 ]; then
  export FUZZ_CXX_BIN="$cxx" FUZZ_ROOT="$root" FUZZ_OBJECTS="$objects" FUZZ_FLAGS="${flags[*]}"
  printf '%s\0' "${stale[@]}" | xargs -0 -I{} -P"${BRISQUEL_JOBS:-4}" bash -c '
    rel="${1#"$FUZZ_ROOT"/}"; obj="$FUZZ_OBJECTS/${rel//\//_}.o"
    rm -f "$obj"
    $FUZZ_CXX_BIN $FUZZ_FLAGS -c "$1" -o "$obj.tmp" && mv "$obj.tmp" "$obj"' _ {} || true
  for o in "${objs[@]}"; do [ -f "$o" ] || { echo "fuzz/build.sh: compiling for $target failed" >&2; exit 1; }; done
fi
binary="$out/$target"
relink=0
[ -x "$binary" ] || relink=1
for o in "${objs[@]}"; do [ "$o" -nt "$binary" ] && relink=1; done
[ "$relink" -eq 0 ] && exit 0
"$cxx" "${flags[@]}" "${objs[@]}" -o "$binary.tmp" $(pkg-config --libs "${libs[@]}") -lfmt -lpthread
mv "$binary.tmp" "$binary"
echo "built $binary from: ${sources[*]##*/}" >&2
