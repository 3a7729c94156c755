"""Cancel a download, running or paused: the card says so, nothing is left behind, no history."""
import unittest

from flows import Flow


class CancelFlow(unittest.TestCase):
    def check_cancelled(self, f):
        app = f.app
        f.wait_status("отменено")
        # Nothing flows any more: no speed and no time left on the card.
        self.assertNotRegex(app.text_of(".download-card .dl-details") or "", r"/s|осталось")
        # Everything the run wrote goes: the partial pieces and the cover picture yt-dlp fetched first.
        app.wait_for(lambda: not f.files(), what="the run's files to go: %s" % f.files())
        self.assertEqual(f.resumable(), [])
        self.assertEqual(f.history(), [])
        f.shoot("progress-cancelled")
        app.press("Попробовать снова")
        app.wait_for(lambda: app.text_of(".download-card") is None and "Вставьте ссылку" in app.body_text(),
                     what="the start view")

    def test_cancel_while_downloading(self):
        with Flow() as f:
            f.start_held_download()
            f.app.press("Отменить")
            self.check_cancelled(f)

    def test_cancel_while_paused(self):
        with Flow() as f:
            f.start_held_download()
            f.app.press("Пауза")
            f.wait_status("пауза")
            self.assertEqual(len(f.resumable()), 1)
            f.app.press("Отменить")
            self.check_cancelled(f)


if __name__ == "__main__":
    unittest.main()
