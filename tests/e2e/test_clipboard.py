"""«Вставить», the clipboard hint and the link field's cut, copy and paste in the real window, on
the real X clipboard of the virtual display (run through run.sh). The clipboard's owner is xclip,
started and ended by the test: once offering the text as UTF8_STRING alone, as terminals do, once
under a MIME type, as browsers and GTK programs do."""
import json
import signal
import subprocess
import time
import unittest

from flows import TITLES, Flow
from kxdriver import ELEMENT_KEY, KorvexApp, wait_for, xdotool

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

    def watch_with_another_program(self):
        """The hint on, and another program's window to switch to (focusing the root window is not
        enough: X then gives the keyboard to whatever window the pointer is over)."""
        app = self.app
        app.seed_storage({"kx-settings-v1": json.dumps({"clipboardWatcher": True})})
        self.window = xdotool("search", "--onlyvisible", "--pid", str(app.app_pids()[0]))[0]
        other = subprocess.Popen(["xmessage", "-geometry", "+0+0", "-name", "kx-other-program", "другая программа"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        self.other_window = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--classname", "kx-other-program"],
            capture_output=True, text=True).stdout.split(), what="the other program's window")[0]

    def leave(self):
        xdotool("windowfocus", self.other_window)
        self.app.wait_for(lambda: not self.app.run("return document.hasFocus()"), what="the window to lose the focus")

    def come_back(self):
        xdotool("windowfocus", self.window)

    def record_clipboard_answers(self):
        """From now on the page's clipboard readings are kept, as what each answered, in
        window.__kxClips (null for an answer without text)."""
        # The handler's script object lives only while referenced: kept here, it keeps the wrapper.
        self.app.run("""const kx = window.__kxHandler = window.webkit.messageHandlers.kx, post = kx.postMessage.bind(kx);
            window.__kxClips = [];
            kx.postMessage = (text) => post(text).then(answer => {
              if (JSON.parse(text).cmd === 'plugin:clipboard|read_text') window.__kxClips.push(JSON.parse(answer).ok);
              return answer;
            });""")

    def test_watcher_offers_a_copied_link_when_the_window_gains_focus(self):
        app = self.app
        self.clipboard.set("просто текст без ссылки", "UTF8_STRING")
        self.watch_with_another_program()
        for target, owner in OWNERS:
            with self.subTest(owner=owner):
                link = f"{LINK}{len(target)}"
                # The user goes to another program and copies a link there ...
                self.leave()
                self.clipboard.set(f"смотри {link} !", target)
                self.assertIsNone(app.text_of(".clip-url"))
                # ... and comes back: the hint offers the link, the field stays empty.
                self.come_back()
                app.wait_for(lambda: app.text_of(".clip-url") == link, what="the clipboard hint")
                self.assertEqual(self.field_value(), "")
                app.press_css("button[aria-label='Скрыть']")
                app.wait_for(lambda: app.text_of(".clip-url") is None, what="the hint to close")

    def test_a_huge_text_or_a_stopped_owner_never_holds_the_page(self):
        app = self.app
        self.watch_with_another_program()
        self.record_clipboard_answers()
        big = f"{LINK}7 " + "ж" * 2_500_000  # 5 MB from a terminal: more than a clipboard reading takes
        cases = [("a terminal offering 5 MB", big, False), ("a stopped owner", f"{LINK}8", True)]
        for name, text, stopped in cases:
            with self.subTest(owner=name):
                self.leave()
                app.run("window.__kxClips = []")
                self.clipboard.set(text, "UTF8_STRING")
                if stopped:
                    self.clipboard.owner.send_signal(signal.SIGSTOP)
                self.come_back()
                # The user presses «Вставить» and types at once: the page takes both.
                app.press("Вставить")
                app.type_into("input.url-input", "жду")
                app.wait_for(lambda: self.field_value() == "жду", what="the typed text")
                # Neither reading gives the page text, and each gives up in good time.
                app.wait_for(lambda: len(app.run("return window.__kxClips")) >= 2, what="the readings to answer")
                self.assertEqual(set(app.run("return window.__kxClips")), {None})
                self.assertIsNone(app.text_of(".clip-url"))
                self.assertEqual(self.field_value(), "жду")
                if stopped:
                    self.clipboard.owner.send_signal(signal.SIGCONT)
                app.press_css("button[aria-label='Очистить']")
        # The next program that owns the clipboard is read as usual.
        self.leave()
        self.clipboard.set(f"{LINK}9", "UTF8_STRING")
        self.come_back()
        app.wait_for(lambda: app.text_of(".clip-url") == f"{LINK}9", what="the clipboard hint")


class HintPlaceTest(unittest.TestCase):
    """The clipboard hint over the tallest card at the window's first size (1024 × 720): the resume
    banner, a title over several lines and four qualities. Each control of the page, scrolled into view
    as the keyboard or the wheel brings it, takes the pointer at its centre, and none lies under the
    hint."""

    def test_the_hint_covers_no_control(self):
        clipboard = XClipboard()
        self.addCleanup(clipboard.close)
        f = Flow()
        self.addCleanup(f.close)
        f.seed_resumable("gated")
        clipboard.set(f.link("second"), "UTF8_STRING")
        app = f.start(seed={"kx-last-dir": str(f.downloads), "kx-settings-v1": json.dumps({"clipboardWatcher": True}),
                            "lumok-app-update-last-attempt": str(int(time.time() * 1000))})
        app.wait_for(lambda: app.text_of(".clip-url") == f.link("second"), what="the clipboard hint")
        f.paste(f.link("tall"))
        f.wait_card(TITLES["tall"])
        self.assertEqual(app.run("return document.querySelectorAll('.format-grid .format-btn').length"), 4)
        self.assertIsNotNone(app.text_of(".resumable"))
        self.assertEqual(app.run("return [innerWidth, innerHeight]"), [1024, 720])
        self.assertEqual(app.text_of(".clip-url"), f.link("second"))
        f.shoot("clipboard-hint-tall-card")
        covered = app.run("""
            const hint = document.querySelector('.clip-hint').getBoundingClientRect();
            const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            const out = [];
            for (const c of document.querySelectorAll('main :is(button, input, select, textarea, a[href], [tabindex])')) {
              const style = getComputedStyle(c);
              if (!c.getClientRects().length || style.visibility !== 'visible') continue;
              c.scrollIntoView({block: 'nearest', inline: 'nearest'});
              const r = c.getBoundingClientRect();
              const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
              if (!apart(r, hint) || !at || !c.contains(at))
                out.push((c.textContent.trim() || c.getAttribute('aria-label') || c.className).slice(0, 40));
            }
            return out;""")
        self.assertEqual(covered, [])
        self.assertGreater(app.run("const m = document.querySelector('main'); return m.scrollHeight - m.clientHeight"), 0)
        # «Скачать» brought into view as the wheel brings it, then a real click at its centre.
        download = app.enabled_button("Скачать")
        app.run("arguments[0].scrollIntoView({block: 'nearest'})", {ELEMENT_KEY: download})
        app.clicks_at(download, count=1)
        app.wait_for(lambda: app.text_of(".download-card") is not None, what="the download card")
        f.wait_status("готово", timeout=60)


class NoBrowserMenuTest(unittest.TestCase):
    """The window is an application, not a browser: no web view menu (back, reload, inspect) and no
    reload from the keyboard, while the link field keeps cut, copy and paste. Real pointer and keys."""

    def setUp(self):
        self.clipboard = XClipboard()
        self.addCleanup(self.clipboard.close)
        self.app = self.enterContext(KorvexApp())
        app = self.app
        app.wait_for(lambda: app.run("return !!document.querySelector('input.url-input')"), what="the link field")
        self.pid = str(app.app_pids()[0])
        self.window = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", self.pid), what="the window")[0]
        xdotool("windowfocus", "--sync", self.window)
        # What a reload would lose (a mark in the page), what leaving the page leaves behind (a note in
        # the session's storage, which a reload keeps), and the right-clicks the page has seen.
        app.run("window.__kxMark = 'kept'; window.__kxRightClicks = 0; sessionStorage.removeItem('kx-left');"
                "addEventListener('beforeunload', () => sessionStorage.setItem('kx-left', '1'));"
                "addEventListener('contextmenu', () => window.__kxRightClicks++);")

    def page_kept(self):
        return self.app.run("return window.__kxMark === 'kept' && sessionStorage.getItem('kx-left') === null")

    def popups(self):
        """The application's windows on screen besides the main one: a menu is one."""
        return [w for w in xdotool("search", "--onlyvisible", "--pid", self.pid) if w != self.window]

    def click(self, css, button):
        x, y = self.app.run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                            "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]", css)
        xdotool("mousemove", "--window", self.window, str(x), str(y), "click", str(button))

    def field_value(self):
        return self.app.run("return document.querySelector('input.url-input').value")

    def test_a_right_click_on_the_page_opens_nothing_and_in_the_field_only_a_menu(self):
        app = self.app
        self.click("main", 3)
        app.wait_for(lambda: app.run("return window.__kxRightClicks") == 1, what="the right-click on the page")
        # In the link field a menu opens. Had the page's right-click opened the web view's menu, this
        # click would only have closed that one.
        self.click("input.url-input", 3)
        app.wait_for(lambda: app.run("return window.__kxRightClicks") == 2, what="the right-click in the field")
        menu = wait_for(self.popups, what="the link field's menu")
        xdotool("key", "Escape")
        wait_for(lambda: not self.popups(), what="the menu to close")
        self.assertTrue(menu)
        self.assertTrue(self.page_kept())

    def test_reload_keys_keep_the_page_and_the_field_keeps_cut_copy_and_paste(self):
        app = self.app
        self.click("input.url-input", 1)
        app.wait_for(lambda: app.run("return document.activeElement === document.querySelector('input.url-input')"),
                     what="the focus in the link field")
        # The keys a browser reloads with, then a text: once the text is in, the keys before it were
        # handled, and a reload they started would already have left the page.
        xdotool("key", "F5", "ctrl+r", "ctrl+shift+r", "ctrl+F5")
        xdotool("type", LINK)
        app.wait_for(lambda: self.field_value() == LINK, what="the typed link")
        self.assertTrue(self.page_kept())

        # Cut: the field empties and the clipboard holds the link.
        self.clipboard.set("прежний текст", "UTF8_STRING")
        xdotool("key", "ctrl+a", "ctrl+x")
        app.wait_for(lambda: self.field_value() == "", what="the cut")
        self.clipboard.close()  # the window owns the clipboard now
        wait_for(lambda: clipboard_text() == LINK, what="the cut link on the clipboard")
        # Paste: back in the field.
        xdotool("key", "ctrl+v")
        app.wait_for(lambda: self.field_value() == LINK, what="the paste")
        # Copy: the field keeps the link and the clipboard gets it.
        self.clipboard.set("другой текст", "UTF8_STRING")
        xdotool("key", "ctrl+a", "ctrl+c")
        self.clipboard.close()
        wait_for(lambda: clipboard_text() == LINK, what="the copied link on the clipboard")
        self.assertEqual(self.field_value(), LINK)
        self.assertTrue(self.page_kept())


def clipboard_text():
    return subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True, timeout=5).stdout.decode()


if __name__ == "__main__":
    unittest.main()
