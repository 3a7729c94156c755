"""Settings saved in the dialog come back after the application is restarted."""
import json
import unittest

from flows import Flow

PROXY = "socks5://127.0.0.1:1080"


def open_settings(app):
    app.press_css("button[aria-label='Настройки']")
    app.wait_for(lambda: app.run("return !document.querySelector('.modal .btn-primary').disabled"),
                 what="the settings loaded")


def dialog_state(app):
    return app.run("""const m = document.querySelector('.modal');
        const active = [...m.querySelectorAll('.pill.active')].map(p => p.textContent.trim());
        const checks = Object.fromEntries([...m.querySelectorAll('label.check')].map(l =>
          [l.textContent.trim(), l.querySelector('input').checked]));
        return {active, checks, proxy: m.querySelector('input.text-input').value, text: m.innerText};""")


class SettingsFlow(unittest.TestCase):
    def test_saved_settings_survive_a_restart(self):
        with Flow() as f:
            app = f.app
            open_settings(app)
            before = dialog_state(app)
            self.assertEqual(before["active"], ["H.264", "4"])
            # The backend record is read from config.json: the chosen yt-dlp and the update switch.
            self.assertIn(str(f.yt_dlp), before["text"])
            self.assertTrue(before["checks"]["Не проверять обновления yt-dlp при запуске"])
            self.assertFalse(before["checks"]["Подсказывать ссылку из буфера обмена"])
            f.shoot("settings")

            app.press("AV1", within=".modal")
            app.press("8", within=".modal")
            app.type_into(".modal input.text-input", PROXY)
            app.run("[...document.querySelectorAll('.modal label.check')].find(l => "
                    "l.textContent.includes('буфера обмена')).querySelector('input').click()")
            app.press("Сохранить", within=".modal")
            app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="the dialog to close")
            stored = json.loads(app.local_storage("kx-settings-v1"))
            self.assertEqual((stored["defaultCodec"], stored["concurrentFragments"], stored["proxy"],
                              stored["clipboardWatcher"]), ("av1", 8, PROXY, True))
            config = json.loads((f.app_data / "config.json").read_text())
            self.assertEqual(config, {"custom_yt_dlp_path": str(f.yt_dlp), "custom_ffmpeg_path": config["custom_ffmpeg_path"],
                                      "disable_auto_update": True})

            # "Отмена" keeps nothing of what was changed.
            open_settings(app)
            app.press("H.264", within=".modal")
            app.press("Отмена", within=".modal")

            f.stop_app()
            f.start(seed={})
            open_settings(f.app)
            after = dialog_state(f.app)
            self.assertEqual(after["active"], ["AV1", "8"])
            self.assertEqual(after["proxy"], PROXY)
            self.assertTrue(after["checks"]["Подсказывать ссылку из буфера обмена"])
            self.assertTrue(after["checks"]["Не проверять обновления yt-dlp при запуске"])
            self.assertIn(str(f.yt_dlp), after["text"])


if __name__ == "__main__":
    unittest.main()
