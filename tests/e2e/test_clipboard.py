"""«Вставить» and the clipboard hint in the real window, on the real X clipboard of the virtual
display (run through run.sh). The clipboard's owner is xclip, started and ended by the test: once
offering the text as UTF8_STRING alone, as terminals do, once under a MIME type, as browsers and
GTK programs do."""
import json
import subprocess
import unittest

from kxdriver import KorvexApp, wait_for

LINK = "https://vimeo.com/123456789"
# (xclip target, what such an owner is) - both must reach the page.
OWNERS = [("UTF8_STRING", "a terminal"), ("text/plain;charset=utf-8", "a browser or GTK program")]


class XClipboard:
    """The X clipboard owned by one xclip in the foreground, until replaced or closed."""

    def __init__(self):
        self.owner = None

    def set(self, text, target):
        self.close()
        self.owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", target],
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.owner.stdin.write(text.encode())
        self.owner.stdin.close()
        wait_for(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", target],
                                        capture_output=True, timeout=5).stdout.decode() == text,
                 what="xclip to own the clipboard")

    def close(self):
        if self.owner:
            self.owner.kill()
            self.owner.wait()
            self.owner = None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10, check=True).stdout.split()


class ClipboardTest(unittest.TestCase):
    def setUp(self):
        self.clipboard = XClipboard()
        self.addCleanup(self.clipboard.close)
        self.app = self.enterContext(KorvexApp())

    def field_value(self):
        return self.app.run("const f = document.querySelector('input.url-input'); return f ? f.value : null")

    def test_paste_button_puts_the_clipboard_into_the_link_field(self):
        for target, owner in OWNERS:
            with self.subTest(owner=owner):
                text = f"{LINK} «клип» {target}"
                self.clipboard.set(text, target)
                if self.field_value():
                    self.app.press_css("button[aria-label='Очистить']")
                self.app.press("Вставить")
                self.app.wait_for(lambda: self.field_value() == text, what="the pasted text")
                self.assertTrue(self.app.run("return document.activeElement === document.querySelector('input.url-input')"))

    def test_watcher_offers_a_copied_link_when_the_window_gains_focus(self):
        app = self.app
        self.clipboard.set("просто текст без ссылки", "UTF8_STRING")
        app.seed_storage({"kx-settings-v1": json.dumps({"clipboardWatcher": True})})
        window = xdotool("search", "--onlyvisible", "--pid", str(app.app_pids()[0]))[0]
        # Another program's window to switch to (focusing the root window is not enough: X then
        # gives the keyboard to whatever window the pointer is over).
        other = subprocess.Popen(["xmessage", "-geometry", "+0+0", "-name", "kx-other-program", "другая программа"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        other_window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--classname", "kx-other-program"],
            capture_output=True, text=True).stdout.split(), what="the other program's window")[0]
        for target, owner in OWNERS:
            with self.subTest(owner=owner):
                link = f"{LINK}{len(target)}"
                # The user goes to another program and copies a link there ...
                xdotool("windowfocus", other_window)
                app.wait_for(lambda: not app.run("return document.hasFocus()"), what="the window to lose the focus")
                self.clipboard.set(f"смотри {link} !", target)
                self.assertIsNone(app.text_of(".clip-url"))
                # ... and comes back: the hint offers the link, the field stays empty.
                xdotool("windowfocus", window)
                app.wait_for(lambda: app.text_of(".clip-url") == link, what="the clipboard hint")
                self.assertEqual(self.field_value(), "")
                app.press_css("button[aria-label='Скрыть']")
                app.wait_for(lambda: app.text_of(".clip-url") is None, what="the hint to close")


if __name__ == "__main__":
    unittest.main()
