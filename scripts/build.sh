#!/usr/bin/env bash
# Configures and builds everything into build/ with Ninja on all cores.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The page first: the program embeds frontend/dist.
bash "$root/scripts/page.sh" build
build="${BRISQUEL_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${BRISQUEL_JOBS:-$(nproc)}"
