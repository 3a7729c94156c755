"""Links whose formats yt-dlp knows little about: a plain file of unknown height, a page with two videos."""
import re
import unittest

from flows import Flow


class FormatsFlow(unittest.TestCase):
    def test_plain_link_offers_no_invented_height_and_downloads(self):
        with Flow() as f:
            app = f.app
            app.wait_for(lambda: "Вставьте ссылку" in app.body_text(), what="the start view")
            f.paste(f.link("plain"))
            f.wait_card("big")
            grid = app.text_of(".format-grid")
            self.assertIn("Исходное качество", grid)
            self.assertNotIn("480p", grid)
            self.assertNotIn("480p", app.text_of(".summary"))
            f.shoot("plain-info")
            app.press("Скачать")
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), ["big.mp4"])

    def test_page_with_two_videos_tells_which_runs(self):
        with Flow() as f:
            app = f.app
            app.wait_for(lambda: "Вставьте ссылку" in app.body_text(), what="the start view")
            f.paste(f.link("two"))
            # Not a parse error: the first video's card.
            f.wait_card("Два видео (1)")
            app.press("Скачать")
            # The second video waits at its half: the card names it, and the bar counts the first one done.
            app.wait_for(lambda: "Видео 2 из 2" in (app.text_of(".download-card") or ""), timeout=60,
                         what="the second video named on the card")
            app.wait_for(lambda: re.fullmatch(r"([5-9]\d)%", f.card_pill() or ""), timeout=30,
                         what="more than half of the whole")
            f.shoot("two-videos")
            f.media.open_gate("t")
            f.wait_status("готово", timeout=60)
            self.assertEqual(f.files(), ["Два видео (1).mp4", "Два видео (2).mp4"])
            self.assertIn("Сохранено файлов: 2", app.text_of(".download-card"))


if __name__ == "__main__":
    unittest.main()
