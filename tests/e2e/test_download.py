"""Paste a link, see its card, download it to a folder, watch it to the end and find it in history."""
import json
import subprocess
import unittest

from flows import Flow


def streams(path):
    """The file's media streams; an embedded cover picture is not one."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                          "-of", "json", str(path)], capture_output=True, text=True, check=True).stdout
    return sorted(s["codec_type"] for s in json.loads(out)["streams"] if not s["disposition"]["attached_pic"])


class DownloadFlow(unittest.TestCase):
    def test_link_to_file_to_history(self):
        with Flow() as f:
            app = f.app
            app.wait_for(lambda: "Вставьте ссылку" in app.body_text(), what="the start view")
            f.shoot("input")

            # A link of another site never reaches yt-dlp.
            f.paste("https://example.com/video/1")
            app.wait_for(lambda: "Некорректная ссылка. Поддерживаются: " in (app.text_of(".urlbar-error") or ""),
                         what="the bar's error")
            app.press_css("button[aria-label='Очистить']")

            f.paste(f.link("quick"))
            f.wait_card("Тестовое видео")
            card = app.text_of(".video-card")
            for seen in ("АВТОР ТЕСТОВ", "0:04", "06.05.2024", "Загрузить:", str(f.downloads)):
                self.assertIn(seen, card)
            f.shoot("info")

            app.press("Скачать")
            f.wait_status("готово", timeout=60)
            self.assertEqual(app.text_of(".download-card .dl-title"), "Тестовое видео")
            # The merged file's size, not the last stream's count beside a full bar.
            self.assertRegex(app.text_of(".download-card .dl-details") or "", r"^(\S+ \S+) / \1$")
            self.assertIsNotNone(app.button("Открыть файл"))
            self.assertIsNotNone(app.button("Открыть папку"))
            f.shoot("progress-done")

            # The separate video and audio streams were merged into one file in the chosen folder.
            self.assertEqual(f.files(), ["Тестовое видео.mp4"])
            self.assertEqual(streams(f.downloads / "Тестовое видео.mp4"), ["audio", "video"])
            # The ended job leaves resumable.json just after the final event.
            app.wait_for(lambda: f.resumable() == [], what="the ended job gone from resumable.json")

            app.press("Скачать ещё")
            history = app.wait_for(lambda: app.text_of(".history"), what="the history list")
            self.assertIn("Недавно загруженные", history)
            self.assertIn("Тестовое видео", history)
            self.assertIn("Автор Тестов", history)
            self.assertIn("MP4 · ", history)
            self.assertIn("KiB", history)  # the saved file's size
            [entry] = f.history()
            self.assertEqual(entry["filePath"], str(f.downloads / "Тестовое видео.mp4"))
            self.assertEqual(entry["videoUrl"], f.link("quick"))
            self.assertEqual(entry["fileCount"], 1)
            f.shoot("input-history")

    def test_the_same_link_again_is_a_file_of_its_own(self):
        with Flow() as f:
            app = f.app
            for run in (1, 2):
                if run == 2:
                    app.press("Скачать ещё")
                    app.wait_for(lambda: app.text_of(".download-card") is None, what="the card of the first run gone")
                    app.press_css("button[aria-label='Очистить']")
                f.paste(f.link("quick"))
                f.wait_card("Тестовое видео")
                app.press("Скачать")
                f.wait_status("готово", timeout=60)
                app.wait_for(lambda: len(f.history()) == run, what="history entry %d" % run)
            # The first file stays whole; the second download has a name of its own, and history says so.
            self.assertEqual(f.files(), ["Тестовое видео (2).mp4", "Тестовое видео.mp4"])
            for name in f.files():
                self.assertEqual(streams(f.downloads / name), ["audio", "video"])
            paths = sorted(e["filePath"] for e in f.history())
            self.assertEqual(paths, [str(f.downloads / "Тестовое видео (2).mp4"), str(f.downloads / "Тестовое видео.mp4")])


if __name__ == "__main__":
    unittest.main()
