#!/usr/bin/env bash
# Builds and runs one of the photo-loading fuzz targets with libFuzzer:
#   fuzz/run_imaging.sh <exif|load_image> <seconds> [libFuzzer options...]
# Corpus in build-fuzz/<target>-corpus (seeded from fuzz/<target>-seeds when present),
# crash inputs in build-fuzz/<target>-crashes.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: fuzz/run_imaging.sh <exif|load_image> <seconds>}"
seconds="${2:?usage: fuzz/run_imaging.sh <exif|load_image> <seconds>}"
shift 2
case "$target" in
  exif) modules=(imaging/exif) ;;
  load_image) modules=(imaging/color imaging/exif imaging/image_loader imaging/image_loader_jpeg imaging/image_loader_png
                      imaging/image_loader_webp imaging/image_loader_heif imaging/imaging_layouts imaging/imaging_resample
                      imaging/imaging_resample_kernels imaging/imaging_geometry base/json base/logging base/oserror) ;;
  *) echo "unknown target '$target' (exif or load_image)" >&2; exit 2 ;;
esac

# libstdc++ 12's <expected> wants a compiler that announces C++20 concepts in full; clang 16 does the
# work but not the announcement, so it is told.
cxx="${FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null; then
  echo "installing clang-16 and its fuzzer runtime" >&2
  apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null
fi
# The modules use OpenMP: clang takes it from LLVM's runtime.
if ! dpkg-query -W -f='${Status}' libomp-16-dev 2>/dev/null | grep -q 'install ok installed'; then
  echo "installing LLVM's OpenMP runtime" >&2
  apt-get install -y -q libomp-16-dev >/dev/null
fi
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -ffp-contract=off
       -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fopenmp
       -I"$root/src" $(pkg-config --cflags libheif libpng libwebp libjpeg lcms2))
out="$root/build-fuzz"
sources=("$root/fuzz/${target}_fuzz.cpp")
for m in "${modules[@]}"; do sources+=("$root/src/$m.cpp"); done

mkdir -p "$out/$target-corpus" "$out/$target-crashes"
"$cxx" "${flags[@]}" "${sources[@]}" -o "$out/$target" \
  $(pkg-config --libs libheif libpng libwebp libjpeg lcms2) -lfmt -lpthread
corpora=("$out/$target-corpus")
[ -d "$root/fuzz/$target-seeds" ] && corpora+=("$root/fuzz/$target-seeds")
cd "$out"
# Two threads: the parallel paths run, and the fuzzer keeps to about one core.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
export LSAN_OPTIONS="suppressions=$root/fuzz/imaging_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
"$out/$target" -max_total_time="$seconds" -artifact_prefix="$out/$target-crashes/" -timeout=10 \
  -rss_limit_mb=2048 -max_len=1048576 "$@" "${corpora[@]}"
