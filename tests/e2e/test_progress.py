"""A download's progress as the window shows it: a new step at least every second while bytes flow,
and the processing step once every stream is in."""
import re
import shutil
import tempfile
import unittest
from pathlib import Path

from flows import TITLES, Flow
from kxdriver import wait_for

# Every text the card's pill takes, as it changes, kept in the page.
WATCH_PILL = """
window.__kxPill = [];
const seen = () => {
  const pill = document.querySelector('.download-card .pill-status');
  const text = pill ? pill.textContent : null;
  const list = window.__kxPill;
  if (text && list[list.length - 1] !== text) list.push(text);
};
new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true });
"""


class ProgressFlow(unittest.TestCase):
    def test_a_step_every_second_while_bytes_flow(self):
        with Flow() as f:
            app = f.app
            f.paste(f.link("throttled"))
            f.wait_card(TITLES["throttled"])
            app.run(WATCH_PILL)
            app.press("Скачать")
            f.wait_status("готово", timeout=90)

            flowing = f.media.sending_seconds()
            # The server spread the file over several seconds, or the count below proves nothing.
            self.assertGreater(flowing, 6, f.media.requests())
            pill = app.run("return window.__kxPill")
            steps = sorted({int(t[:-1]) for t in pill if re.fullmatch(r"\d+%", t)} - {0})
            # One step a second, less one for the first second and one for the last.
            self.assertGreaterEqual(len(steps), int(flowing) - 1,
                                    f"{len(steps)} steps shown over {flowing:.1f} s of bytes: {pill}")

            # The finished card reports the saved file, not the speed or time left of the last step.
            details = app.text_of(".download-card .dl-details")
            m = re.fullmatch(r"(\S+ \S+) / (\S+ \S+)", details or "")
            self.assertIsNotNone(m, details)
            self.assertEqual(m.group(1), m.group(2), details)


    def test_processing_shows_until_the_end(self):
        # An ffmpeg that holds every step writing a file (the merge, the embedding) until the test
        # lets it go on: a merge as long as a real multi-gigabyte one.
        tools = Path(tempfile.mkdtemp(prefix="kx-slow-ffmpeg-"))
        started, go = tools / "started", tools / "go"
        ffmpeg = tools / "ffmpeg"
        ffmpeg.write_text("#!/bin/sh\n"
                          f'case "$*" in *.temp.*) touch "{started}"; while [ ! -e "{go}" ]; do sleep 0.05; done;; esac\n'
                          f'exec "{shutil.which("ffmpeg")}" "$@"\n')
        ffmpeg.chmod(0o755)
        (tools / "ffprobe").symlink_to(shutil.which("ffprobe"))
        try:
            with Flow(config={"custom_ffmpeg_path": str(ffmpeg)}) as f:
                app = f.app
                f.paste(f.link("quick"))
                f.wait_card(TITLES["quick"])
                app.press("Скачать")
                wait_for(started.exists, timeout=60, what="ffmpeg to start its step")
                f.wait_status("обработка", timeout=30)
                # No speed or time left of the last bytes while ffmpeg works.
                details = app.text_of(".download-card .dl-details") or ""
                self.assertRegex(details, r"^объединение потоков · прошло \d+:\d\d$")
                self.assertEqual(f.card_pill(), "обработка")
                go.touch()
                f.wait_status("готово", timeout=90)
        finally:
            go.touch()
            shutil.rmtree(tools, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
