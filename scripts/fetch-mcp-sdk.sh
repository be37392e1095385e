#!/usr/bin/env bash
# Installs the MCP client library used by the interoperability test into the cache folder (by package name from
# the npm registry) and links it into third_party/mcp-sdk inside the checkout.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
version="1.32.2"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brisquel"
dest="$cache/mcp-sdk-$version"

if [ ! -f "$dest/.complete" ]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$dest" && npm install --silent --no-save --no-package-lock --ignore-scripts --no-audit --no-fund \
      "@modelcontextprotocol/sdk@$version" </dev/null >/dev/null)
  touch "$dest/.complete"
fi
mkdir -p "$root/third_party"
ln -sfn "$dest" "$root/third_party/mcp-sdk"
