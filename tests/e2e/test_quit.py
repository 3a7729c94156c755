"""However the application ends during a download (its close button, SIGTERM, SIGKILL), no tool
it started outlives it, no proxy options file stays (the reaper each tool runs under removes it with
the tree), and the next start continues the job to a whole file."""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest
from pathlib import Path

from flows import TITLES, Flow
from kxdriver import WebDriverError, alive, wait_for
from test_proxy import PasswordProxy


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


def tools_below(pid):
    return {p: c for p, c in descendants(pid).items() if "yt-dlp" in c or "ffmpeg" in c}


def tools_mentioning(text):
    """Live yt-dlp and ffmpeg processes anywhere whose command line holds `text`."""
    out = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit() and alive(int(d.name)):
            try:
                line = (d / "cmdline").read_bytes().replace(b"\0", b" ").decode()
            except OSError:
                continue
            if text in line and ("yt-dlp" in line or "ffmpeg" in line) and int(d.name) != os.getpid():
                out[int(d.name)] = line
    return out


def seed_with_proxy(f, proxy):
    return {"kx-last-dir": str(f.downloads),
            "lumok-app-update-last-attempt": str(int(time.time() * 1000) - 3_600_000),
            "kx-settings-v1": json.dumps({"proxy": proxy.url})}


def options_files(f):
    """The proxy options files of the runs, each in its run's own folder."""
    return sorted(str(p.relative_to(f.app_data)) for p in (f.app_data / "tool-workdir").glob("*/proxy.conf"))


class QuitFlow(unittest.TestCase):
    def assert_whole(self, f, duration=4.0):
        """The one file in the download folder is whole: picture, sound, its length, every frame."""
        self.assertEqual(len(f.files()), 1, f.files())
        path = str(f.downloads / f.files()[0])
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of",
                                "json", path], capture_output=True, text=True)
        self.assertEqual((probe.returncode, probe.stderr), (0, ""))
        info = json.loads(probe.stdout)
        # The picture and the sound (the thumbnail rides along as a still).
        self.assertLessEqual({"h264", "aac"}, {s["codec_name"] for s in info["streams"]})
        self.assertAlmostEqual(float(info["format"]["duration"]), duration, delta=0.2)
        decode = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "null", "-"],
                                capture_output=True, text=True)
        self.assertEqual((decode.returncode, decode.stderr), (0, ""))

    def end_during_a_stalled_download_then_resume(self, end):
        """A download through a proxy with a password, stalled at its half, then `end(app, pid)`:
        the application exits by its quit path, and the next start continues the job."""
        f = Flow(extra_env={"no_proxy": "", "NO_PROXY": ""})
        proxy = PasswordProxy(f.work)
        try:
            app = f.start(seed=seed_with_proxy(f, proxy))
            # Half of the file is in and the server sends nothing more: the connection stalls.
            f.start_held_download()
            [pid] = app.app_pids()
            tools = tools_below(pid)
            self.assertTrue(tools, descendants(pid))
            self.assertTrue(options_files(f))

            end(app, pid)
            wait_for(lambda: not alive(pid), timeout=30, what="the application to exit")
            # The application waited for its tools: none is left once it is gone.
            self.assertEqual({p: c for p, c in tools.items() if alive(p)}, {})
            # The proxy's password left with it.
            self.assertEqual(options_files(f), [])
            self.assertIn("Выход: дочерние процессы завершены", f.app.log_text())
            f.stop_app()

            # The job is still there to continue, with its partial file.
            [job] = f.resumable()
            self.assertEqual(job["url"], f.link("gated"))
            self.assertTrue(any(n.endswith(".part") for n in f.files()), f.files())

            app = f.start(seed=seed_with_proxy(f, proxy))
            app.press("Продолжить")
            f.media.open_gate()
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), [TITLES["gated"] + ".mp4"])
            self.assert_whole(f)
        finally:
            f.close()
            proxy.stop()

    def test_close_button_during_a_stalled_download_then_resume(self):
        def close(app, pid):
            try:
                app.press_css(".win-close")  # the title bar's close button
            except WebDriverError:
                pass  # the window may be gone before the driver hears back
        self.end_during_a_stalled_download_then_resume(close)

    def test_sigterm_during_a_stalled_download_then_resume(self):
        # A logout: the same quit path as the close button.
        self.end_during_a_stalled_download_then_resume(lambda app, pid: os.kill(pid, signal.SIGTERM))

    def test_killed_during_a_slow_merge_then_resumed_at_once(self):
        f = Flow(extra_env={"no_proxy": "", "NO_PROXY": ""})
        proxy = PasswordProxy(f.work)
        try:
            # An ffmpeg that merges at a quarter of the media's pace while `slow` exists, and marks
            # the start of each merge.
            slow, merging = f.work / "slow", f.work / "merging"
            ffmpeg = f.work / "ffmpeg"
            ffmpeg.write_text(
                "#!/bin/sh\n"
                'for a in "$@"; do last=$a; done\n'
                f'case "$last" in *.temp.mp4) if [ -e "{slow}" ]; then touch "{merging}";'
                f' exec "{shutil.which("ffmpeg")}" -readrate 0.25 "$@"; fi;; esac\n'
                f'exec "{shutil.which("ffmpeg")}" "$@"\n')
            ffmpeg.chmod(0o755)
            (f.app_data / "config.json").write_text(json.dumps(
                {"custom_yt_dlp_path": str(f.yt_dlp), "custom_ffmpeg_path": str(ffmpeg), "disable_auto_update": True}))
            slow.touch()
            app = f.start(seed=seed_with_proxy(f, proxy))
            f.paste(f.link("quick"))
            f.wait_card(TITLES["quick"])
            app.press("Скачать")
            wait_for(lambda: merging.exists(), timeout=60, what="the slow merge")
            wait_for(lambda: list(f.downloads.glob("*.temp.mp4")), timeout=30, what="the merge's first bytes")
            [pid] = app.app_pids()

            os.kill(pid, signal.SIGKILL)
            wait_for(lambda: not alive(pid), timeout=10, what="the application to die")
            slow.unlink()
            # Nothing the application started goes on writing the job's files.
            wait_for(lambda: not tools_mentioning(str(f.work)), timeout=10, what="no tool left")
            # The reaper of the killed application's run removed its options file with the tree.
            wait_for(lambda: not options_files(f), timeout=10, what="the run's options file removed")
            f.stop_app()

            app = f.start(seed=seed_with_proxy(f, proxy))
            app.press("Продолжить")
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), [TITLES["quick"] + ".mp4"])
            self.assert_whole(f)
            self.assertEqual(tools_mentioning(str(f.work)), {})
        finally:
            f.close()
            proxy.stop()


if __name__ == "__main__":
    unittest.main()
