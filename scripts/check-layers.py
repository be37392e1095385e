#!/usr/bin/env python3
"""Checks the include graph of src/ and context/ against the layers.

A file's layer is its folder: src/<layer>/... for the program's layers, context/ for the window's built-in
configuration (above the command layer, below the shell), and src/main.cpp, the program entry, above all layers.
A file may include headers of its own layer or lower ones only, and the includes between modules (a header and its
source file are one module) must not form a loop. Prints every violation and exits 1 when there is one.
"""
import sys
from pathlib import Path
import re

LAYERS = ["startup", "base", "imaging", "models", "pipeline", "gpu", "headless", "commands", "context", "shell",
          "program"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".inc"}


def layer_of(rel):
    """The layer of a file by its folder, or None."""
    parts = rel.split("/")
    if rel == "src/main.cpp":
        return "program"
    if parts[0] == "context":
        return "context"
    if parts[0] == "src" and len(parts) > 2 and parts[1] in LAYERS:
        return parts[1]
    return None


def assign_layers(root):
    """File -> layer for every source file under src/ and context/, and the files of no layer."""
    problems = []
    owner = {}
    for top in ("src", "context"):
        for path in sorted((root / top).rglob("*")):
            if not path.is_file() or path.suffix not in SOURCE_SUFFIXES:
                continue
            rel = path.relative_to(root).as_posix()
            layer = layer_of(rel)
            if layer:
                owner[rel] = layer
            else:
                problems.append(f"{rel}: belongs to no layer (put it in the folder of its layer)")
    return owner, problems


def resolve(root, including, target):
    """The included file relative to the source folder, or None for a header from outside src/."""
    for base in (root / "src", (root / including).parent):
        candidate = (base / target).resolve()
        if candidate.is_file():
            try:
                return candidate.relative_to(root.resolve()).as_posix()
            except ValueError:
                return None
    return None


def module_of(path):
    """A header and its source file form one module: src/pipeline/canvas.hpp and .cpp are src/pipeline/canvas."""
    return path.rsplit(".", 1)[0]


def find_cycles(graph):
    """Every strongly connected group of more than one file, or a file including itself (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1 or v in graph.get(v, ()):
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return groups


def check(root):
    root = Path(root)
    owner, problems = assign_layers(root)
    graph = {}
    for f, layer in sorted(owner.items()):
        if not (root / f).is_file():
            continue
        text = (root / f).read_text(errors="replace")
        for target in INCLUDE.findall(text):
            dep = resolve(root, f, target)
            if dep is None:
                if not (root / "src" / target).exists():
                    continue  # a header of a library
            if dep not in owner:
                continue
            if module_of(dep) != module_of(f):
                graph.setdefault(module_of(f), set()).add(module_of(dep))
            dep_layer = owner[dep]
            if LAYERS.index(dep_layer) > LAYERS.index(layer):
                problems.append(f"{f} ({layer}) includes {dep} ({dep_layer}), a higher layer")
    for group in find_cycles(graph):
        problems.append("include loop: " + " -> ".join(group))
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent
    problems = check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} layer problem(s)")
        return 1
    print("include graph keeps to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
