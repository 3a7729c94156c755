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

    def test_card_and_queue_name_each_choice_alike(self):
        # (link, its card's title) - a plain file, an audio file and a WebM file, none of which tells
        # its height
        links = [("plain", "big"), ("m4a", "song"), ("webm", "clip")]
        with Flow() as f:
            app = f.app
            app.wait_for(lambda: "Вставьте ссылку" in app.body_text(), what="the start view")
            for name, title in links:
                with self.subTest(card=name):
                    app.run("document.querySelector('input.url-input').select()")
                    f.paste(f.link(name))
                    f.wait_card(title)
                    if name == "webm":
                        # Named by what it is, and once: not "MP4 MP4".
                        grid = app.text_of(".format-grid")
                        self.assertEqual((grid.count("WEBM"), grid.count("MP4")), (1, 0), grid)
                        f.shoot("webm-info")
                    app.press("Скачать")
                    f.wait_status("готово", timeout=60)
                    app.press("Скачать ещё")
            by_card = [e["formatLabel"] for e in reversed(f.history())]
            self.assertEqual(by_card, ["MP4 · Исходное качество", "MP3 · Только аудио (MP3)",
                                       "WEBM · Исходное качество"])
            self.assertEqual(f.files(), ["big.mp4", "clip.webm", "song.mp3"])

            # The same links through the queue are named as the card named them.
            f.seed_queue(*(f.link(name) for name, _ in links))
            app.press("Запустить")
            app.wait_for(lambda: len(f.history()) == 6, timeout=120, what="the queue's three downloads")
            by_queue = [e["formatLabel"] for e in reversed(f.history()[:3])]
            self.assertEqual(by_queue, by_card)
            self.assertEqual([e["format"] for e in reversed(f.history()[:3])], ["mp4", "mp3", "webm"])


if __name__ == "__main__":
    unittest.main()
