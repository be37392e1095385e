#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the editor window on the sample photos when a display is
# present, else a batch over them. Extra arguments always go to the batch.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRISQUEL_BUILD_DIR:-$root/build}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
if [ $# -eq 0 ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$build/bin/Brisquel" "$root/samples"
fi
exec "$build/bin/Brisquel" batch "$root/samples" --out "$build/samples-out" --preset etsy --bg original --json "$@"
