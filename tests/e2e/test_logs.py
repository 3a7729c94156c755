"""The log viewer shows the application's log and follows it while it is open."""
import unittest

from flows import Flow

DONE_LINE = "Загрузка завершена: status=done"


def box(app):
    return app.text_of(".log-modal .log-box") or ""


class LogViewerFlow(unittest.TestCase):
    def test_viewer_follows_the_log(self):
        with Flow() as f:
            # An earlier session left a long log behind.
            f.stop_app()
            logs = f.app_data / "logs"
            logs.mkdir(exist_ok=True)
            (logs / "korvex.log").write_text("".join(
                f"[2024-05-06][10:00:{i % 60:02}][korvex_lib::downloader][INFO] прошлая сессия, строка {i}\n"
                for i in range(300)), encoding="utf-8")
            app = f.start()
            f.start_held_download()

            app.press_css("button[aria-label='Настройки']")
            app.press("Показать логи", within=".modal")
            app.wait_for(lambda: "Korvex v0.1.0 запущен" in box(app), what="the log lines")
            self.assertIn("Логи приложения · последние 200 строк", app.text_of(".log-modal"))
            self.assertIn("download_video: url=" + f.link("gated"), box(app))
            self.assertNotIn(DONE_LINE, box(app))
            self.assertIsNone(app.text_of(".modal:not(.log-modal)"))  # the settings dialog closed
            f.shoot("logs")

            # Lines written while the viewer is open appear in it, and it stays scrolled to the end.
            f.media.open_gate()
            app.wait_for(lambda: DONE_LINE in box(app), timeout=40, what="the end of the download in the viewer")
            self.assertIn("Загрузка завершена: status=done", app.log_text())
            overflow = app.run("const b = document.querySelector('.log-box'); return b.scrollHeight - b.clientHeight")
            self.assertGreater(overflow, 400)  # more lines than the box shows
            at_end = "const b = document.querySelector('.log-box'); return b.scrollHeight - b.scrollTop - b.clientHeight < 40"
            app.wait_for(lambda: app.run(at_end), what="the view at the end")
            self.assertNotIn("прошлая сессия, строка 99\n", box(app) + "\n")  # only the last 200 lines

            # Scrolling up stops following; back at the bottom it follows again.
            hint = "Авто-скролл выключен — листните к низу, чтобы возобновить."
            app.run("document.querySelector('.log-box').scrollTop = 0")
            app.wait_for(lambda: hint in app.text_of(".log-modal"), what="the autoscroll hint")
            app.run("const b = document.querySelector('.log-box'); b.scrollTop = b.scrollHeight")
            app.wait_for(lambda: hint not in app.text_of(".log-modal"), what="the hint to go")

            app.press("Закрыть", within=".log-modal")
            app.wait_for(lambda: app.text_of(".log-modal") is None, what="the viewer to close")


if __name__ == "__main__":
    unittest.main()
