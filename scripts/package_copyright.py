#!/usr/bin/env python3
"""Writes the package's copyright file (machine-readable format 1.0): the program's own notice, then each bundled
third-party part with the licence text it ships: ONNX Runtime, the JSON library compiled into the program, and the
page's npm packages (the runtime dependencies of frontend/package.json, followed through node_modules, plus the
stylesheet generator whose base styles are part of the built page)."""
import argparse
import json
import re
import sys
from pathlib import Path

FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
# npm licence names that have a different short name in the copyright format.
SHORT_NAMES = {"MIT": "Expat", "Apache-2.0": "Apache-2.0", "ISC": "ISC", "BSD-3-Clause": "BSD-3-clause",
               "BSD-2-Clause": "BSD-2-clause", "0BSD": "0BSD"}
LICENCE_FILES = ("LICENSE", "LICENSE.md", "LICENSE.txt", "LICENCE", "license", "LICENSE-MIT", "COPYING")
# Built into the page although not a runtime dependency: its base stylesheet is emitted into the page's CSS.
BUILD_EMBEDDED = ("tailwindcss",)


def field_text(text: str) -> str:
    """A multi-line field value: every line indented, empty lines as ' .'."""
    lines = text.strip("\n").splitlines()
    return "\n".join(" " + line.rstrip() if line.strip() else " ." for line in lines)


def copyright_lines(text: str) -> list[str]:
    found = [m.group(1).strip() for m in re.finditer(r"^\s*(Copyright\b.*)$", text, re.MULTILINE)]
    found = [line for line in found if not line.lower().startswith("copyright notice")]
    return [re.sub(r"^Copyright\s*(\([cC]\)|\u00a9)?\s*", "", line) for line in found]


def licence_file(folder: Path) -> Path | None:
    for name in LICENCE_FILES:
        if (folder / name).is_file():
            return folder / name
    return None


def paragraph(files: str, copyrights: list[str], licence: str, text: str, comment: str) -> str:
    out = [f"Files: {files}"]
    out.append("Copyright: " + ("\n ".join(copyrights) if copyrights else "the authors named in the licence below"))
    out.append(f"License: {licence}\n{field_text(text)}")
    if comment:
        out.append(f"Comment: {comment}")
    return "\n".join(out)


def npm_closure(node_modules: Path, roots: list[str]) -> list[Path]:
    """Package folders of `roots` and everything they depend on at run time, each once, in a stable order."""
    seen: dict[str, Path] = {}
    todo = list(roots)
    while todo:
        name = todo.pop(0)
        if name in seen:
            continue
        folder = node_modules / name
        manifest = folder / "package.json"
        if not manifest.is_file():
            sys.exit(f"package_copyright: {name} is not in {node_modules} (run npm ci in frontend/)")
        seen[name] = folder
        deps = json.loads(manifest.read_text()).get("dependencies", {})
        todo.extend(sorted(deps))
    return [seen[name] for name in sorted(seen)]


def npm_paragraph(folder: Path) -> str:
    meta = json.loads((folder / "package.json").read_text())
    name, version = meta["name"], meta.get("version", "?")
    licence = meta.get("license")
    if isinstance(licence, dict):
        licence = licence.get("type")
    if not licence:
        sys.exit(f"package_copyright: {name} declares no licence")
    path = licence_file(folder)
    if path is None:
        sys.exit(f"package_copyright: {name} ships no licence file")
    text = path.read_text(errors="replace")
    return paragraph(f"frontend/node_modules/{name}/*", copyright_lines(text), SHORT_NAMES.get(licence, licence), text,
                     f"npm package {name} {version}, built into the editor's page.")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--onnxruntime", type=Path, required=True, help="ONNX Runtime folder with LICENSE and package.json")
    ap.add_argument("--frontend", type=Path, required=True, help="the page's folder (package.json, node_modules)")
    ap.add_argument("--json-copyright", type=Path, default=Path("/usr/share/doc/nlohmann-json3-dev/copyright"))
    ap.add_argument("--notices", default="", help="where the installed ONNX Runtime notices are, for the comment")
    ap.add_argument("--out", type=Path, required=True)
    args = ap.parse_args()

    parts = [f"Format: {FORMAT}\nUpstream-Name: Brisquel\nSource: https://brisquel.app/",
             "Files: *\nCopyright: Brisquel team\nLicense: LicenseRef-Brisquel\n"
             " All rights reserved. The bundled third-party parts below keep their own licences."]

    ort_text = (args.onnxruntime / "LICENSE").read_text()
    ort_meta = json.loads((args.onnxruntime / "package.json").read_text())
    comment = (f"ONNX Runtime, CPU build, from the npm package {ort_meta['name']} {ort_meta['version']}; installed as "
               "usr/lib/brisquel/libonnxruntime.so.1.")
    if args.notices:
        comment += f" The notices of the libraries it contains are in {args.notices}."
    parts.append(paragraph("third_party/onnxruntime/*", copyright_lines(ort_text), "Expat", ort_text, comment))

    # The JSON library is header-only: its code is compiled into the program. Its notice comes from Debian's package.
    deb = args.json_copyright.read_text()
    first = deb.split("\n\n")[1]
    json_copyright = re.search(r"^Copyright: (.*)$", first, re.MULTILINE)
    expat = re.search(r"^License: Expat\n((?: .*\n?)+)", deb, re.MULTILINE)
    if not json_copyright or not expat:
        sys.exit(f"package_copyright: cannot read {args.json_copyright}")
    parts.append(f"Files: nlohmann/*\nCopyright: {json_copyright.group(1)}\nLicense: Expat\n{expat.group(1).rstrip()}\n"
                 "Comment: The nlohmann JSON library (Debian package nlohmann-json3-dev), compiled into the program.")

    page = json.loads((args.frontend / "package.json").read_text())
    node_modules = args.frontend / "node_modules"
    folders = npm_closure(node_modules, sorted(page.get("dependencies", {})))
    folders += [node_modules / n for n in BUILD_EMBEDDED if n in page.get("devDependencies", {})]
    for folder in folders:
        parts.append(npm_paragraph(folder))

    args.out.write_text("\n\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
