"""Closing the window during a download whose connection stalls: no yt-dlp outlives the
application, and the next start continues the job to a whole file."""
import json
import subprocess
import unittest
from pathlib import Path

from flows import TITLES, Flow
from kxdriver import WebDriverError, alive, wait_for


def descendants(pid):
    """Every live process below `pid`, with its command line."""
    parent = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                parent[int(d.name)] = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, todo = {}, [pid]
    while todo:
        p = todo.pop()
        for child, up in parent.items():
            if up == p and child not in found:
                try:
                    found[child] = (Path(f"/proc/{child}/cmdline").read_bytes().replace(b"\0", b" ").decode())
                except OSError:
                    continue
                todo.append(child)
    return found


class QuitFlow(unittest.TestCase):
    def test_close_during_a_stalled_download_then_resume(self):
        with Flow() as f:
            app = f.app
            # Half of the file is in and the server sends nothing more: the connection stalls.
            f.start_held_download()
            [pid] = app.app_pids()
            tools = {p: c for p, c in descendants(pid).items() if "yt-dlp" in c or "ffmpeg" in c}
            self.assertTrue(tools, descendants(pid))

            try:
                app.press_css(".win-close")  # the title bar's close button
            except WebDriverError:
                pass  # the window may be gone before the driver hears back
            wait_for(lambda: not alive(pid), timeout=30, what="the application to exit")
            # The application waited for its tools: none is left once it is gone.
            self.assertEqual({p: c for p, c in tools.items() if alive(p)}, {})
            f.stop_app()

            # The job is still there to continue, with its partial file.
            [job] = f.resumable()
            self.assertEqual(job["url"], f.link("gated"))
            self.assertTrue(any(n.endswith(".part") for n in f.files()), f.files())

            app = f.start()
            app.press("Продолжить")
            f.media.open_gate()
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), [TITLES["gated"] + ".mp4"])
            probe = subprocess.run(
                ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "json",
                 str(f.downloads / f.files()[0])], capture_output=True, text=True)
            self.assertEqual((probe.returncode, probe.stderr), (0, ""))
            info = json.loads(probe.stdout)
            # The picture and the sound (the thumbnail rides along as a still).
            self.assertLessEqual({"h264", "aac"}, {s["codec_name"] for s in info["streams"]})
            self.assertAlmostEqual(float(info["format"]["duration"]), 4.0, delta=0.2)
            # Every frame decodes.
            decode = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(f.downloads / f.files()[0]),
                                     "-f", "null", "-"], capture_output=True, text=True)
            self.assertEqual((decode.returncode, decode.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main()
