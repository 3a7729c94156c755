"""A download's progress as the window shows it: a new step at least every second while bytes flow."""
import re
import unittest

from flows import TITLES, Flow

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


if __name__ == "__main__":
    unittest.main()
