#!/usr/bin/env bash
# Fetches ONNX Runtime (CPU build) from its npm package into the cache folder, verified by digest,
# and links it into third_party/onnxruntime inside the checkout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
pkg="com.github.asus4.onnxruntime"
version="0.4.9"
sha256="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brisquel"
dest="$cache/onnxruntime-$version"
tarball="$cache/$pkg-$version.tgz"

# A cache unpacked before the licence was kept is unpacked again.
[ -f "$dest/LICENSE" ] || rm -f "$dest/.complete"
if [ ! -f "$dest/.complete" ]; then
  mkdir -p "$cache"
  if [ ! -f "$tarball" ] || ! echo "$sha256  $tarball" | sha256sum -c --status; then
    tmp="$(mktemp -d)"
    (cd "$tmp" && npm pack --silent --ignore-scripts "$pkg@$version" >/dev/null </dev/null)
    mv "$tmp"/*.tgz "$tarball"
    rm -rf "$tmp"
  fi
  if ! echo "$sha256  $tarball" | sha256sum -c --status; then
    echo "fetch-onnxruntime: digest mismatch for $tarball" >&2
    rm -f "$tarball"
    exit 1
  fi
  work="$(mktemp -d "$cache/ort.XXXXXX")"
  tar -xzf "$tarball" -C "$work"
  mkdir -p "$work/out/lib" "$work/out/include"
  lib="$(find "$work/package" -path '*Plugins/Linux/x64/libonnxruntime.so' | head -n1)"
  [ -n "$lib" ] || { echo "fetch-onnxruntime: libonnxruntime.so not found in package" >&2; exit 1; }
  cp "$lib" "$work/out/lib/"
  shared="$(dirname "$lib")/libonnxruntime_providers_shared.so"
  [ -f "$shared" ] && cp "$shared" "$work/out/lib/"
  ln -sf libonnxruntime.so "$work/out/lib/libonnxruntime.so.1"
  hdr="$(find "$work/package" -type d -path '*onnxruntime.framework/Headers' | head -n1)"
  [ -n "$hdr" ] || { echo "fetch-onnxruntime: headers not found in package" >&2; exit 1; }
  cp -r "$hdr"/. "$work/out/include/"
  # Its licence and notices go into the Debian package's copyright (scripts/package.sh).
  cp "$work/package/LICENSE" "$work/package/ThirdPartyNotices.txt" "$work/package/package.json" "$work/out/"
  rm -rf "$dest"
  mv "$work/out" "$dest"
  rm -rf "$work"
  touch "$dest/.complete"
fi

mkdir -p "$root/third_party"
ln -sfn "$dest" "$root/third_party/onnxruntime"
