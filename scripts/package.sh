#!/usr/bin/env bash
# Makes the Debian package brisquel_<version>_amd64.deb from the build: installs the build into a staging root
# (cmake --install), strips the binaries, adds the hicolor icons rendered from the SVG, manual pages made from the
# help texts, the copyright file of the bundled third-party parts and the changelog, and declares the library
# packages the binaries link (dpkg-shlibdeps).
#   scripts/package.sh [--out DIR]    the package goes to DIR (default: the build folder); prints its path
# The build folder is BRISQUEL_BUILD_DIR or build/; scripts/build.sh runs first when it holds no program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BRISQUEL_BUILD_DIR:-$root/build}"
out="$build"
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out="$2"; shift 2 ;;
    *) echo "usage: scripts/package.sh [--out DIR]" >&2; exit 64 ;;
  esac
done

[ -x "$build/bin/Brisquel" ] || BRISQUEL_BUILD_DIR="$build" bash "$root/scripts/build.sh"
build="$(cd "$build" && pwd)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

app_id=com.brisquel.desktop
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || { echo "package: no project version in $build/CMakeCache.txt" >&2; exit 1; }
# The release notes must name the version being packaged.
changelog_version="$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Version)"
metainfo_version="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$root/packaging/$app_id.metainfo.xml" | head -n1)"
if [ "$changelog_version" != "$version" ] || [ "$metainfo_version" != "$version" ]; then
  echo "package: version $version, but packaging/changelog says $changelog_version and the metainfo's newest" \
       "release is $metainfo_version" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/brisquel-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
pkg="$work/debian/brisquel"
DESTDIR="$pkg" cmake --install "$build" --prefix /usr >/dev/null
lib="$pkg/usr/lib/brisquel"
# Tells the updater that apt, not the program, installs updates of this copy.
echo "Installed from the brisquel Debian package: apt installs its updates." >"$lib/debian-package"

# Strip as Debian's helpers do: debugging information names the build folder.
elfs=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  elfs+=("$f")
  case "$f" in
    *.so | *.so.*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
    *) strip --remove-section=.comment --remove-section=.note "$f" ;;
  esac
done < <(find "$lib" -type f -print0 | sort -z)

# Icons: every hicolor size from the one drawing.
svg="$root/packaging/$app_id.svg"
for size in 16 22 24 32 48 64 128 256 512; do
  dir="$pkg/usr/share/icons/hicolor/${size}x${size}/apps"
  mkdir -p "$dir"
  rsvg-convert --width "$size" --height "$size" --output "$dir/$app_id.png" "$svg"
done

# Manual pages from the help texts, run from the staging root with a clean environment.
run_env=(env -i "HOME=$work/home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8")
mkdir -p "$work/home" "$pkg/usr/share/man/man1"
roff_block() {  # the text as it is laid out, for a help2man include file
  printf '.nf\n'
  sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
  printf '.fi\n'
}
{
  printf '[BATCH MODE]\nThe options of \\fBbrisquel batch\\fR (\\fBbrisquel batch \\-\\-help\\fR):\n'
  "${run_env[@]}" "$pkg/usr/bin/brisquel" batch --help | roff_block
  cat <<'EOF'
[FILES]
.TP
.I ~/.local/share/com.brisquel.desktop/
Settings (\fIsettings.json\fR) and downloaded models (\fImodels/\fR); under \fB$XDG_DATA_HOME\fR when it is set.
.TP
.I /usr/lib/brisquel/
The program, its window module, ONNX Runtime and the shipped exposure model.
[ENVIRONMENT]
.TP
.B BRISQUEL_LOG
Log filter: a level such as \fBdebug\fR, or \fItarget=level\fR directives separated by commas. Logs go to standard
error.
[SEE ALSO]
.BR brisquel-cli (1)
EOF
} >"$work/brisquel.h2m"
cat >"$work/brisquel-cli.h2m" <<'EOF'
[DESCRIPTION]
.B brisquel-cli
starts
.B brisquel
from its own folder with the same arguments, so a console, its standard streams, signals and exit status belong to
the program itself; with no arguments it prints the help. It takes every console command of
.BR brisquel (1).
[SEE ALSO]
.BR brisquel (1)
EOF
for page in "brisquel:product-photo editor for marketplace sellers" "brisquel-cli:console launcher for Brisquel"; do
  name="${page%%:*}"
  "${run_env[@]}" help2man --no-info --locale=C.UTF-8 --version-string="$version" --name="${page#*:}" --section=1 \
    --include="$work/$name.h2m" --output="$work/$name.1" "$pkg/usr/bin/$name"
  gzip -9n <"$work/$name.1" >"$pkg/usr/share/man/man1/$name.1.gz"
done

# Documentation: copyright (machine-readable), the changelog, ONNX Runtime's notices.
doc="$pkg/usr/share/doc/brisquel"
mkdir -p "$doc"
ort="$root/third_party/onnxruntime"
python3 "$root/scripts/package_copyright.py" --onnxruntime "$ort" --frontend "$root/frontend" \
  --notices /usr/share/doc/brisquel/onnxruntime-ThirdPartyNotices.txt.gz --out "$doc/copyright"
gzip -9n <"$ort/ThirdPartyNotices.txt" >"$doc/onnxruntime-ThirdPartyNotices.txt.gz"
gzip -9n <"$root/packaging/changelog" >"$doc/changelog.gz"
mkdir -p "$pkg/usr/share/lintian/overrides"
cp "$root/packaging/lintian-overrides" "$pkg/usr/share/lintian/overrides/brisquel"

# Dependencies: the library packages the binaries link; the libraries shipped beside them are their own.
mkdir -p "$pkg/DEBIAN"
printf 'Source: brisquel\n\nPackage: brisquel\nArchitecture: amd64\n' >"$work/debian/control"
depends="$(cd "$work" && dpkg-shlibdeps -O -l"$lib" "${elfs[@]}" 2>"$work/shlibdeps.log" |
  sed -n 's/^shlibs:Depends=//p')" || { cat "$work/shlibdeps.log" >&2; exit 1; }
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; cat "$work/shlibdeps.log" >&2; exit 1; }

find "$pkg" -type d -exec chmod 0755 {} +
find "$pkg/usr/share" -type f -exec chmod 0644 {} +
installed_kib="$(du -sk --apparent-size --exclude=DEBIAN "$pkg" | cut -f1)"
cat >"$pkg/DEBIAN/control" <<EOF
Package: brisquel
Version: $version
Architecture: amd64
Maintainer: Brisquel team <team@brisquel.app>
Installed-Size: $installed_kib
Depends: $depends
Section: graphics
Priority: optional
Homepage: https://brisquel.app/
Description: product-photo editor for marketplace sellers
 Brisquel cuts the product out of a photo, corrects its exposure, lays it on
 the canvas a marketplace asks for with a new background and a shadow, can
 upscale it four times and exports JPEG, PNG or WebP. Everything runs on this
 computer; photos are never uploaded.
 .
 The package holds the editor window, the console modes (batch, presets,
 status, mcp), the console launcher brisquel-cli, ONNX Runtime and the
 shipped exposure model.
EOF
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 0644 "$pkg/DEBIAN/control" "$pkg/DEBIAN/md5sums"

deb="$out/brisquel_${version}_amd64.deb"
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(date -d "$(dpkg-parsechangelog -l "$root/packaging/changelog" -S Date)" +%s)}" \
  dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
