"""The keyboard in the page's own dialogs, in the real window: focus moves in when a dialog opens,
Tab and Shift+Tab stay inside it, Escape closes it and focus goes back to the button that opened it.
The native dialogs (pickers, message and question boxes) belong to the window: while one is open
the page takes no input, and only one that waits for an answer is open at a time."""
import subprocess
import unittest

from kxdriver import ELEMENT_KEY, KorvexApp, NativeWindows, WebDriverError, wait_for

TAB, SHIFT, ESCAPE = "\ue004", "\ue008", "\ue00c"
GEAR = "button[aria-label='Настройки']"


class DialogKeyboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = cls.enterClassContext(KorvexApp())

    def key(self, keys):
        """Keys typed into whatever has the focus, as a person's keyboard would."""
        active = self.app.wd.s("GET", "/element/active")
        self.app.wd.send_keys(next(iter(active.values())), keys)

    def focus_in(self, css):
        return self.app.run("const m = document.querySelector(arguments[0]);"
                            "return !!m && m.contains(document.activeElement)", css)

    def focused_label(self):
        return self.app.run("const a = document.activeElement;"
                            "return a ? (a.getAttribute('aria-label') || a.textContent.trim()) : null")

    def open_settings(self):
        app = self.app
        app.wait_for(lambda: app.wd.find(GEAR), what="the title bar")
        app.press_css(GEAR)
        app.wait_for(lambda: self.focus_in(".modal"), what="the focus inside Settings")

    def test_settings_tab_stays_inside_and_escape_returns_to_the_gear(self):
        app = self.app
        self.open_settings()
        app.wait_for(lambda: app.run("return !document.querySelector('.modal .btn-primary').disabled"),
                     what="the settings loaded")
        count = app.run("return document.querySelectorAll('.modal button:not([disabled]), .modal input,"
                        " .modal select').length")
        # Around the whole dialog and then some, forwards and backwards: never to the page behind it.
        for keys in (TAB, SHIFT + TAB):
            for _ in range(count + 3):
                self.key(keys)
                self.assertTrue(self.focus_in(".modal"), f"focus left the dialog on {keys!r}: {self.focused_label()}")
        self.key(ESCAPE)
        app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="Settings closed")
        self.assertEqual(self.focused_label(), "Настройки")

    def test_focus_that_falls_to_the_body_comes_back(self):
        app = self.app
        self.open_settings()
        app.wait_for(lambda: app.run("return !document.querySelector('.modal .btn-primary').disabled"),
                     what="the settings loaded")
        # The focused control goes away under the focus (as when a check starts and disables it), or
        # the focus is simply dropped: no element takes it, so the page's body would hold it.
        for drop in ("document.activeElement.blur()", "document.activeElement.disabled = true"):
            with self.subTest(drop=drop):
                self.key(SHIFT + TAB)
                held = app.element("return document.activeElement")
                app.run(drop)
                app.wait_for(lambda: self.focus_in(".modal"), what=f"the focus back inside after {drop}")
                app.run("arguments[0].disabled = false", {ELEMENT_KEY: held})
        self.key(TAB)
        self.assertTrue(self.focus_in(".modal"))
        self.key(ESCAPE)
        app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="Settings closed")

    def test_log_viewer_closes_on_escape(self):
        app = self.app
        self.open_settings()
        app.press("Показать логи", within=".modal")
        app.wait_for(lambda: self.focus_in(".log-modal"), what="the focus inside the log viewer")
        self.key(SHIFT + TAB)
        self.assertTrue(self.focus_in(".log-modal"))
        self.key(ESCAPE)
        app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="the log viewer closed")
        self.assertEqual(self.focused_label(), "Настройки")


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout.split()


def x_property(window, name):
    return subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True, timeout=10).stdout


class NativeDialogs(NativeWindows, unittest.TestCase):
    def setUp(self):
        self.app = self.enterContext(KorvexApp())
        app = self.app
        self.main_window = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(app.app_pids()[0])),
                                    what="the main window")[0]

    def post(self, cmd, args):
        """A bridge call whose answer lands in window.__kxAnswers[cmd] when it comes."""
        self.app.run("""const [cmd, args] = arguments; window.__kxAnswers = window.__kxAnswers || {};
            window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd, args}))
              .then(t => window.__kxAnswers[cmd] = JSON.parse(t));""", cmd, args)

    def answer(self, cmd):
        return self.app.run("return (window.__kxAnswers || {})[arguments[0]] || null", cmd)

    def open_settings(self):
        app = self.app
        app.press_css(GEAR)
        app.wait_for(lambda: app.run("return !document.querySelector('.modal .btn-primary').disabled"),
                     what="the settings loaded")

    def test_each_native_dialog_belongs_to_the_window(self):
        app = self.app
        self.open_settings()
        opens = [
            ("the folder picker", lambda: app.press_css(".modal .folder-btn"), None),
            ("a message box", lambda: self.post("plugin:dialog|message", {"message": "Готово"}), "plugin:dialog|message"),
            ("a question", lambda: self.post("plugin:dialog|ask", {"message": "Удалить?"}), "plugin:dialog|ask"),
        ]
        for name, open_it, cmd in opens:
            with self.subTest(dialog=name):
                open_it()
                window = wait_for(self.native_windows, what=name)[0]
                transient = x_property(window, "WM_TRANSIENT_FOR").split("#")[-1].strip()
                self.assertEqual(int(transient, 16), int(self.main_window))
                self.assertIn("_NET_WM_STATE_MODAL", x_property(window, "_NET_WM_STATE"))
                if cmd:
                    self.assertIsNone(self.answer(cmd), "answered while still open")
                self.close_native(window)
                if cmd:
                    app.wait_for(lambda: self.answer(cmd), what="the answer once closed")

    def test_while_a_picker_is_open_the_page_takes_no_input(self):
        app = self.app
        self.open_settings()
        app.run("window.__kxInput = [];"
                "for (const t of ['mousedown', 'click', 'keydown']) document.addEventListener(t, e =>"
                " window.__kxInput.push(t + ':' + (e.target.getAttribute && e.target.getAttribute('class'))), true)")
        app.press_css(".modal .folder-btn")
        picker = wait_for(self.native_windows, what="the folder picker")[0]
        app.run("window.__kxInput = []")
        # The hurried user clicks the page again, tries to close Settings and presses keys.
        for css in (".modal .folder-btn", ".modal button[aria-label='Закрыть']"):
            try:
                app.press_css(css)
            except WebDriverError:
                pass  # the driver may report the click as intercepted: the page did not take it
        app.wd.s("POST", "/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": ESCAPE}, {"type": "keyUp", "value": ESCAPE},
            {"type": "keyDown", "value": "a"}, {"type": "keyUp", "value": "a"}]}]})
        self.assertEqual(app.run("return window.__kxInput"), [])
        self.assertEqual(self.native_windows(), [picker])
        self.assertTrue(app.run("return !!document.querySelector('.modal')"), "Settings closed behind the picker")
        # Straight over the bridge, a second picker is refused while the first is open.
        reply = app.invoke("plugin:dialog|open", {"title": "Ещё одна", "directory": True})
        self.assertEqual(reply, {"err": "plugin:dialog|open: another dialog is open"})
        self.assertEqual(self.native_windows(), [picker])

        self.close_native(picker)
        # The page is back: the focus on the button that opened the picker, and clicks work.
        app.wait_for(lambda: app.run("return document.activeElement === document.querySelector('.modal .folder-btn')"),
                     what="the focus back on the folder button")
        app.press_css(".modal button[aria-label='Закрыть']")
        app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="Settings closed")


if __name__ == "__main__":
    unittest.main()
