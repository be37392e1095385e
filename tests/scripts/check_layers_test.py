#!/usr/bin/env python3
"""The include-graph check on small trees: upward includes, loops between modules, files of no layer."""
import runpy
import sys
import tempfile
import types
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"
# The script's file name has a hyphen, so it is loaded by path rather than imported.
check_layers = types.SimpleNamespace(**runpy.run_path(str(SCRIPT)))

def tree(files):
    root = Path(tempfile.mkdtemp())
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


GOOD = {
    "src/base/text.hpp": "#pragma once\n#include <string>\n",
    "src/base/text.cpp": '#include "base/text.hpp"\n',
    "src/pipeline/canvas.hpp": '#pragma once\n#include "base/text.hpp"\n',
    "src/pipeline/canvas.cpp": '#include "pipeline/canvas.hpp"\n',
    "src/pipeline/compositing.hpp": "#pragma once\n",
    "src/pipeline/compositing.cpp": '#include "pipeline/compositing.hpp"\n#include "pipeline/canvas.hpp"\n',
    "src/main.cpp": '#include "pipeline/compositing.hpp"\n',
    "src/commands/dispatch.cpp": '#include "pipeline/canvas.hpp"\n',
}


class CheckLayers(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        self.assertEqual(check_layers.check(tree(GOOD)), [])

    def test_faults_are_each_reported(self):
        cases = {
            "upward include": (
                {"src/base/text.cpp": '#include "base/text.hpp"\n#include "pipeline/canvas.hpp"\n'},
                "src/base/text.cpp (base) includes src/pipeline/canvas.hpp (pipeline), a higher layer",
            ),
            "loop through the source files": (
                {"src/pipeline/canvas.cpp": '#include "pipeline/canvas.hpp"\n#include "pipeline/compositing.hpp"\n'},
                "include loop: src/pipeline/canvas -> src/pipeline/compositing",
            ),
            "file of no layer": ({"src/stray.hpp": "#pragma once\n"}, "src/stray.hpp: belongs to no layer"),
            "file in an unknown folder": ({"src/misc/x.cpp": "\n"}, "src/misc/x.cpp: belongs to no layer"),
            "configuration including the shell": (
                {"context/app_context.cpp": '#include "shell/shell.hpp"\n', "src/shell/shell.hpp": ""},
                "context/app_context.cpp (context) includes src/shell/shell.hpp (shell), a higher layer",
            ),
            "include of a globbed higher layer": (
                {"src/pipeline/canvas.cpp": '#include "commands/dispatch.hpp"\n', "src/commands/dispatch.hpp": ""},
                "src/pipeline/canvas.cpp (pipeline) includes src/commands/dispatch.hpp (commands), a higher layer",
            ),
        }
        for name, (changes, expected) in cases.items():
            with self.subTest(name):
                files = dict(GOOD, **changes)
                root = tree(files)
                problems = check_layers.check(root)
                self.assertTrue(any(p.startswith(expected) for p in problems), problems)


if __name__ == "__main__":
    sys.exit(unittest.main())
