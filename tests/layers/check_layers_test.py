#!/usr/bin/env python3
"""The include check fails on an include that points up or sideways, naming file and line."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run_check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as temp:
        app = pathlib.Path(temp) / "app"
        for name, text in files.items():
            path = app / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, str(SCRIPT), str(app)], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def test_includes_that_point_down_pass(self):
        result = run_check({
            "main.cpp": '#include "ui/Window.h"\n#include "renderers/X.h"\n',
            "core/A.cpp": '#include "core/A.h"\n#include "media/M.h"\n#include "base/B.h"\n',
            "ui/W.cpp": '#include "airplay/S.h"\n#include "renderers/R.h"\n#include <QWidget>\n',
            "platform/P.cpp": '#include "platform/P.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_forbidden_includes_fail_with_file_and_line(self):
        cases = [
            ("media/M.cpp", '#include "media/M.h"\n#include "core/AppDelegate.h"\n', 2, "core/"),
            ("base/B.cpp", '#include "ui/Window.h"\n', 1, "ui/"),
            ("renderers/R.cpp", '\n\n  #  include "airplay/Sender.h"\n', 3, "airplay/"),
            ("airplay/S.h", '#include "renderers/DlnaSender.h"\n', 1, "renderers/"),
            ("platform/P.cpp", '#include "net/HttpServer.h"\n', 1, "net/"),
        ]
        for name, text, line, target in cases:
            with self.subTest(name=name):
                result = run_check({name: text})
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(f"{name}:{line}:", result.stdout)
                self.assertIn(target, result.stdout)

    def test_an_unknown_folder_fails(self):
        result = run_check({"extras/E.cpp": '#include "platform/P.h"\n'})
        self.assertEqual(result.returncode, 1)
        self.assertIn("no place in the layer order", result.stdout)


if __name__ == "__main__":
    unittest.main()
