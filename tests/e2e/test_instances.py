"""One copy of the application per data folder, and jobs that wait for their folder.

A second copy started on the data folder of a running one says so and ends: it never lists, forgets
or replaces the job the first one runs. A paused job whose folder is away when the application
starts (a drive not plugged in) stays stored and is offered again once the folder is back."""
import os
import subprocess
import unittest

from flows import TITLES, Flow
from kxdriver import wait_for

ALREADY_RUNNING = ("Приложение уже открыто в другом окне. Второе окно не откроется, чтобы две копии не мешали "
                   "загрузкам друг друга: перейдите в уже открытое окно.")
START_LINE = "Korvex v0.1.0 запущен"


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=30)


class Instances(unittest.TestCase):
    def test_a_second_copy_on_the_same_data_folder_is_refused_and_touches_nothing(self):
        with Flow() as f:
            app = f.app
            f.start_held_download()
            running = f.files()
            self.assertTrue(any(n.endswith(".part") for n in running), running)
            stored = (f.app_data / "resumable.json").read_bytes()

            second = subprocess.Popen([app.binary], env=dict(os.environ, XDG_DATA_HOME=str(f.data_home), NO_AT_BRIDGE="1"),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda: second.poll() is None and second.kill())
            # Its one window is the message, which the user closes with Enter.
            [window] = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(second.pid)).stdout.split(),
                                timeout=30, what="the second copy's message")
            self.assertEqual(xdotool("getwindowname", window).stdout.strip(), "Лумок - качает видео")
            xdotool("windowfocus", "--sync", window)
            xdotool("key", "Return")
            self.assertEqual(second.wait(30), 1)
            self.assertIn(ALREADY_RUNNING, second.stderr.read().splitlines())
            second.stderr.close()

            # It ran nothing: no start line of its own, the job and its files as they were.
            self.assertEqual(app.log_text().count(START_LINE), 1)
            self.assertEqual((f.app_data / "resumable.json").read_bytes(), stored)
            self.assertEqual(f.files(), running)
            f.media.open_gate()
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), [TITLES["gated"] + ".mp4"])

    def test_a_paused_job_whose_folder_was_away_at_start_is_offered_when_it_is_back(self):
        with Flow() as f:
            app = f.app
            f.start_held_download()
            app.press("Пауза")
            f.wait_status("пауза")
            [job] = f.resumable()
            partial = [n for n in f.files() if n.endswith(".part")]
            self.assertEqual(len(partial), 1, f.files())
            f.stop_app()

            # The drive is unplugged: the application starts without the folder.
            away = f.work / "unplugged"
            f.downloads.rename(away)
            app = f.start()
            waiting = f"list_resumable: папки задания {job['id']} нет ({f.downloads})"
            app.wait_for(lambda: waiting in app.log_text(), timeout=30, what="the job listed as waiting for its folder")
            self.assertIsNone(app.text_of(".resumable"))
            # Kept, with the time the folder was first found away.
            [stored] = f.resumable()
            self.assertIsInstance(stored.pop("folder_away_since"), int)
            self.assertEqual(stored, job)
            f.stop_app()

            # Plugged in again: the job is offered and continues its partial file.
            away.rename(f.downloads)
            app = f.start()
            app.wait_for(lambda: TITLES["gated"] in (app.text_of(".resumable") or ""), what="the job offered again")
            app.press("Продолжить", within=".resumable")
            f.media.open_gate()
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), [TITLES["gated"] + ".mp4"])
            ranges = [r.split()[2] for r in f.media.requests() if r.split()[1] == "/gate/g/big.mp4"]
            self.assertEqual(ranges[0], "-", ranges)
            self.assertRegex(ranges[-1], r"^bytes=[1-9]\d*-$")


if __name__ == "__main__":
    unittest.main()
