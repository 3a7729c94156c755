"""The keyboard in the page's own dialogs, in the real window: focus moves in when a dialog opens,
Tab and Shift+Tab stay inside it, Escape closes it and focus goes back to the button that opened it."""
import unittest

from kxdriver import ELEMENT_KEY, KorvexApp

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


if __name__ == "__main__":
    unittest.main()
