"""A proxy with a password, set in the settings: the video is found and downloaded through it, while
no process's command line and no line of the log holds the password."""
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path

from flows import SUPPORT, TITLES, Flow
from kxdriver import complete_lines

USER = "kx-user"
# A quote, a comment sign, a double quote, a space and letters beyond ASCII.
PASSWORD = "s3cr'et #\"Пароль"


def command_lines():
    """Every live process's command line, NULs as spaces."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            line = Path("/proc", entry, "cmdline").read_bytes()
        except OSError:
            continue
        if line:
            out.append(line.replace(b"\0", b" ").decode("utf-8", "replace"))
    return out


class PasswordProxy:
    """tests/support/proxy_server.py, asking for USER and PASSWORD."""

    def __init__(self, work):
        self.log = work / "proxy.log"
        self.hold_file = work / "proxy.hold"
        credentials = work / "proxy.credentials"
        credentials.write_text(f"{USER}:{PASSWORD}", encoding="utf-8")
        self.log.write_text("")
        self.proc = subprocess.Popen([sys.executable, str(SUPPORT / "proxy_server.py"), "--credentials", str(credentials),
                                      "--log", str(self.log), "--hold", str(self.hold_file)],
                                     stdout=subprocess.PIPE, text=True)
        self.url = f"http://{USER}:{PASSWORD}@127.0.0.1:{int(self.proc.stdout.readline())}"

    def hold(self):
        self.hold_file.touch()

    def release(self):
        self.hold_file.unlink()

    def requests(self):
        return complete_lines(self.log)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Watch(threading.Thread):
    """Reads every command line over and over, keeping those that hold the password."""

    def __init__(self):
        super().__init__(daemon=True)
        self.leaks = []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.leaks += [line for line in command_lines() if PASSWORD in line]
            time.sleep(0.005)


class ProxyFlow(unittest.TestCase):
    def test_the_password_reaches_the_proxy_and_no_command_line_or_log(self):
        # Nothing on 127.0.0.1 may bypass the proxy.
        f = Flow(extra_env={"no_proxy": "", "NO_PROXY": ""})
        proxy = PasswordProxy(f.work)
        watch = Watch()
        try:
            app = f.start(seed={"kx-last-dir": str(f.downloads),
                                "lumok-app-update-last-attempt": str(int(time.time() * 1000) - 3_600_000),
                                "kx-settings-v1": json.dumps({"proxy": proxy.url})})
            watch.start()
            app.wait_for(lambda: "Вставьте ссылку" in app.body_text(), what="the start view")

            def yt_dlp_seen(link_part):
                lines = command_lines()
                self.assertEqual([line for line in lines if PASSWORD in line], [])
                return any(link_part in line and "--config-locations proxy.conf" in line for line in lines)

            # The fetch waits at the proxy while every command line is read.
            proxy.hold()
            f.paste(f.link("gated"))
            app.wait_for(lambda: proxy.requests(), what="the fetch's request at the proxy")
            self.assertTrue(yt_dlp_seen(f.media.url("gated.html")))
            proxy.release()
            f.wait_card(TITLES["gated"])

            # The download waits at its half at the media server.
            app.press("Скачать")
            app.wait_for(lambda: re.fullmatch(r"([2-9]\d|100)%", f.card_pill() or ""), timeout=30,
                         what="half of the file")
            self.assertTrue(yt_dlp_seen(f.media.url("gated.html")))
            f.media.open_gate("g")
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), ["Длинное видео.mp4"])

            watch.done.set()
            watch.join()
            self.assertEqual(watch.leaks, [])
            requests = proxy.requests()
            self.assertGreaterEqual(len(requests), 3)
            self.assertTrue(all(r.startswith("ok http://127.0.0.1:") for r in requests), requests)
            self.assertNotIn("s3cr", app.log_text())
            # The options file goes with the run.
            app.wait_for(lambda: not list((f.app_data / "tool-workdir").glob("*/proxy.conf")), what="no options file left")
        finally:
            watch.done.set()
            f.close()
            proxy.stop()


if __name__ == "__main__":
    unittest.main()
