#!/usr/bin/env bash
# The page in frontend/: `install` (npm ci when node_modules is missing or stale), `build` (writes frontend/dist),
# `test` (install, build, lint, unit tests, browser tests in Debian's Chromium).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
page="$root/frontend"
build="${BRISQUEL_BUILD_DIR:-$root/build}"

install_page() {
  local stamp="$page/node_modules/.brisquel-lock"
  local want
  want="$(sha256sum "$page/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$page" && npm ci --no-audit --no-fund)
    echo "$want" >"$stamp"
  fi
}

build_page() {
  install_page
  (cd "$page" && npm run --silent build)
}

test_page() {
  build_page
  (cd "$page" && npm run --silent lint)
  (cd "$page" && npm test --silent)
  mkdir -p "$build/page-artifacts"
  (cd "$page" && BRISQUEL_PAGE_ARTIFACTS="$build/page-artifacts" BRISQUEL_BUILD_DIR="$build" npm run --silent test:browser)
}

case "${1:-build}" in
  install) install_page ;;
  build) build_page ;;
  test) test_page ;;
  *) echo "usage: page.sh install|build|test" >&2; exit 2 ;;
esac
