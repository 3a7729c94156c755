"""scripts/check-layers.py on small source trees made here."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"


def check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_cases(self):
        cases = [
            # Two folders of one layer that include each other, through modules with no cycle.
            ({"downloader/a.h": "", "downloader/b.cpp": '#include "resumable/r.h"\n',
              "resumable/r.h": "", "resumable/r.cpp": '#include "downloader/a.h"\n'},
             "folder cycle: downloader -> resumable -> downloader"),
            # One way between two folders of one layer is fine.
            ({"downloader/a.h": "", "resumable/r.cpp": '#include "downloader/a.h"\n'}, None),
            # A module cycle is still found.
            ({"config/x.h": "", "config/x.cpp": '#include "config/y.h"\n',
              "config/y.h": "", "config/y.cpp": '#include "config/x.h"\n'},
             "include cycle: config/x -> config/y -> config/x"),
            ({"common/c.h": '#include "app/h.h"\n', "app/h.h": ""}, "common/c.h includes app/h.h, a layer above it"),
        ]
        for files, problem in cases:
            with self.subTest(files=sorted(files)):
                run = check(files)
                if problem is None:
                    self.assertEqual(run.returncode, 0, run.stdout)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout)
                    self.assertIn(problem, run.stdout.splitlines())


if __name__ == "__main__":
    unittest.main()
