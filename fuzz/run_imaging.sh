#!/usr/bin/env bash
# The photo-loading fuzz targets: fuzz/run_imaging.sh <exif|load_image> <seconds> [libFuzzer options...]
set -euo pipefail
case "${1:-}" in
  exif | load_image) ;;
  *) echo "usage: fuzz/run_imaging.sh <exif|load_image> <seconds>" >&2; exit 2 ;;
esac
exec bash "$(dirname "${BASH_SOURCE[0]}")/run.sh" "$@"
