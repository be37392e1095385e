#!/usr/bin/env bash
# Installs every build, test and run dependency from Debian packages and the npm registry.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates xz-utils
  clang clang-format libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev libomp-16-dev
  libheif-dev libjpeg-dev libpng-dev libwebp-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libarchive-dev libssl-dev libbrotli-dev
  libcpp-httplib-dev python3 python3-onnx python3-numpy python3-pil
  liblcms2-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth webkit2gtk-driver dbus-x11 fonts-dejavu-core libxtst-dev
  chromium imagemagick
  dpkg-dev lintian desktop-file-utils appstream help2man librsvg2-bin
)
# Node.js and npm come from Debian unless the machine already has them from elsewhere.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

bash "$here/fetch-onnxruntime.sh"
bash "$here/fetch-mcp-sdk.sh"
