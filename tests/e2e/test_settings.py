"""Settings saved in the dialog come back after the application is restarted; the tool fields name
this system's files and show a chosen tool that is not there."""
import json
import os
import subprocess
import unittest
from pathlib import Path

from flows import Flow
from kxdriver import wait_for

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


class ToolFields(unittest.TestCase):
    def test_tools_are_named_as_here_and_a_missing_choice_shows(self):
        gone = "/nonexistent/my-ffmpeg"
        shipped = Path(os.environ["KX_BIN"]).resolve().parent / "ffmpeg"
        with Flow(config={"custom_ffmpeg_path": gone}) as f:
            app = f.app
            open_settings(app)
            fields = app.wait_for(lambda: app.run(
                "const fs = [...document.querySelectorAll('.modal .field')]"
                "  .filter(f => f.querySelector('.field-label')?.textContent.startsWith('Путь к '));"
                "return fs.length === 2 && fs.some(f => f.querySelector('.tool-missing'))"
                "  && fs.map(f => [f.querySelector('.field-label').textContent, f.textContent])"),
                what="the tool fields after the tool check")
            self.assertEqual([label for label, _ in fields], ["Путь к yt-dlp", "Путь к ffmpeg"])
            self.assertNotIn(".exe", app.run("return document.querySelector('.modal').textContent"))
            fields = [text for _, text in fields]
            # The chosen yt-dlp is there; the chosen ffmpeg is not, and the dialog says what runs instead.
            self.assertIn(str(f.yt_dlp), fields[0])
            self.assertNotIn("не найден", fields[0])
            self.assertIn(gone, fields[1])
            self.assertIn(f"Файл не найден — используется {shipped}", fields[1])

            # The picker's title names the file as this system does.
            app.run("[...document.querySelectorAll('.modal .field')].find(f => f.textContent.startsWith('Путь к ffmpeg'))"
                    ".querySelector('.folder-btn').click()")
            picker = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Выберите ffmpeg$"],
                                                     capture_output=True, text=True).stdout.split(), what="the picker")[0]
            subprocess.run(["xdotool", "windowfocus", "--sync", picker], check=True, timeout=10)
            subprocess.run(["xdotool", "key", "Escape"], check=True, timeout=10)
            app.wait_for(lambda: not app.run("return document.body.inert"), what="the picker closed")


if __name__ == "__main__":
    unittest.main()
