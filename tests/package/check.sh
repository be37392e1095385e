#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it: lintian, the desktop entry, the AppStream
# metadata, then the unpacked tree alone: relative library paths, no path into the source or build folders, and the
# program's console modes, its window module and its shipped model found from wherever the tree is unpacked.
#   tests/package/check.sh BUILD_DIR
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$(cd "${1:?usage: check.sh BUILD_DIR}" && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/brisquel-package-check.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

deb="$(BRISQUEL_BUILD_DIR="$build" bash "$root/scripts/package.sh" --out "$scratch")"
version="$(dpkg-deb -f "$deb" Version)"
[ "$(basename "$deb")" = "brisquel_${version}_amd64.deb" ] || fail "package named $(basename "$deb")"
echo "package: $deb ($(stat -c %s "$deb") bytes)"

# Runtime library packages only, never development ones.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "depends: $depends"
for needed in libc6 libwebkit2gtk-4.1-0 libheif1; do
  grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
! grep -q -- '-dev\b' <<<"$depends" || fail "Depends names a development package"

# Lintian: no error and no warning that the override file does not explain.
lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian reports errors or warnings"

x="$scratch/root"
dpkg -x "$deb" "$x"
app="$x/usr/share/applications/com.brisquel.desktop.desktop"
desktop-file-validate "$app" || fail "desktop entry"
grep -qx 'Exec=brisquel %F' "$app" || fail "desktop entry does not open the chosen files"
for type in image/jpeg image/png image/webp image/heic image/heif image/avif; do
  grep -q "^MimeType=.*$type;" "$app" || fail "desktop entry lacks $type"
done
appstreamcli validate --no-net "$x/usr/share/metainfo/com.brisquel.desktop.metainfo.xml" || fail "metainfo"
for f in usr/share/icons/hicolor/scalable/apps/com.brisquel.desktop.svg usr/share/man/man1/brisquel.1.gz \
  usr/share/man/man1/brisquel-cli.1.gz usr/share/doc/brisquel/copyright usr/lib/brisquel/debian-package; do
  [ -s "$x/$f" ] || fail "$f missing"
done
for size in 16 32 48 128 256; do
  identify -format '%wx%h' "$x/usr/share/icons/hicolor/${size}x${size}/apps/com.brisquel.desktop.png" |
    grep -qx "${size}x${size}" || fail "icon ${size}x${size} has the wrong size"
done
head -n1 "$x/usr/share/doc/brisquel/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || fail "copyright format"
for part in third_party/onnxruntime frontend/node_modules/react/ frontend/node_modules/react-dom/; do
  grep -q "^Files: $part" "$x/usr/share/doc/brisquel/copyright" || fail "copyright lacks $part"
done

# Every library search path is relative to the binary; no file names the source or build folder.
lib="$x/usr/lib/brisquel"
for f in "$lib"/Brisquel "$lib"/brisquel-cli "$lib"/*.so*; do
  paths="$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')"
  for p in ${paths//:/ }; do
    [[ "$p" == '$ORIGIN' || "$p" == '$ORIGIN/'* ]] || fail "$f searches $p"
  done
done
src_real="$(realpath "$root")"
hits="$(grep -rlaF -e "$root" -e "$src_real" -e "$build" "$x" || true)"
[ -z "$hits" ] || fail "build-tree paths in: $hits"

# The unpacked tree on its own, with a clean environment.
home="$scratch/home"
mkdir -p "$home"
run() { env -i "HOME=$home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8" "$@"; }
[ "$(run "$x/usr/bin/brisquel" --version)" = "Brisquel $version" ] || fail "brisquel --version"
[ "$(run "$x/usr/bin/brisquel-cli" --version)" = "Brisquel $version" ] || fail "brisquel-cli --version"
run "$x/usr/bin/brisquel" presets | grep -q 'etsy' || fail "brisquel presets"
run "$x/usr/bin/brisquel-cli" status --json >"$scratch/status.json" || true
python3 - "$scratch/status.json" <<'EOF' || fail "status does not find the shipped exposure model"
import json, sys
sys.exit(0 if json.load(open(sys.argv[1])).get("iat_model") is True else 1)
EOF
run "$x/usr/bin/brisquel" batch "$root/samples" --preset etsy --bg original --out "$scratch/out" --json \
  >"$scratch/batch.json" || fail "brisquel batch (status $?)"
python3 - "$scratch/batch.json" "$scratch/out" <<'EOF' || fail "batch report or outputs"
import json, pathlib, sys
report = json.load(open(sys.argv[1]))
outs = sorted(p.name for p in pathlib.Path(sys.argv[2]).iterdir())
print("batch outputs:", outs)
files_ok = all(n.endswith("_etsy.jpg") and (pathlib.Path(sys.argv[2]) / n).stat().st_size > 1000 for n in outs)
sys.exit(0 if report.get("ok") is True and report.get("processed") == 3 and len(outs) == 3 and files_ok else 1)
EOF
# With no display the program still loads its window module beside it, then says it needs a display.
set +e
message="$(run "$x/usr/bin/brisquel" 2>&1)"
status=$?
set -e
[ "$status" -eq 1 ] && grep -q 'no display' <<<"$message" || fail "window module (status $status): $message"
echo "package check passed"
