#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: a batch over the sample photos.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRISQUEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
exec "$build/bin/Brisquel" batch "$root/samples" --out "$build/samples-out" --preset etsy --bg original --json "$@"
