"""The link field as people use it, in the real window with the real X pointer, keyboard and
clipboard of the virtual display: a double-click on «Найти» however its two clicks fall, several
links pasted with Ctrl+V, and where the keyboard focus goes after Enter and «Скачать»."""
import json
import time
import unittest

import test_clipboard as clip
from flows import TITLES, Flow
from kxdriver import ELEMENT_KEY


def window_of(app):
    return clip.xdotool("search", "--onlyvisible", "--pid", str(app.app_pids()[0]))[0]


def yt_dlp_links(f):
    """The link after "--" of every yt-dlp start so far."""
    calls = f.map_file.with_name(f.map_file.name + ".calls.jsonl")
    lines = calls.read_text(encoding="utf-8").splitlines() if calls.exists() else []
    return [args[args.index("--") + 1] for args in map(json.loads, lines) if "--" in args]


class RealDoubleClickOnFind(unittest.TestCase):
    # (what the page does while the clicks come, fresh starts). A busy page takes both clicks only
    # after the hand has made them: both land on «Найти», before it turns into «Отмена».
    TIMINGS = [("the page takes each click at once", 2), ("both clicks land before «Отмена» shows", 2)]

    def test_the_card_shows_once_however_the_clicks_fall(self):
        for timing, starts in self.TIMINGS:
            for start in range(starts):
                with self.subTest(timing=timing, start=start), Flow() as f:
                    app = f.app
                    app.type_into("input.url-input", f.link("quick"))
                    button = app.enabled_button("Найти")
                    x, y = app.run("const r = arguments[0].getBoundingClientRect();"
                                   "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
                                   {ELEMENT_KEY: button})
                    window = window_of(app)
                    clip.xdotool("mousemove", "--window", window, str(x), str(y))
                    if timing.startswith("both"):
                        # The page's thread is held for 0.7 s from now; the clicks come 0.1 s in.
                        app.run("const end = performance.now() + 700;"
                                "setTimeout(() => { while (performance.now() < end); }, 0)")
                        time.sleep(0.1)
                    clip.xdotool("click", "--repeat", "2", "--delay", "80", "1")
                    f.wait_card(TITLES["quick"])
                    self.assertEqual(f.alerts(), [])
                    self.assertIsNone(app.text_of(".queue-panel"))
                    # The card stays: no second fetch comes to replace or cancel it.
                    self.assertEqual(yt_dlp_links(f), [f.link("quick")])
                    app.wait_for(lambda: app.text_of(".btn-main").strip() == "Найти", what="the button back")
                    self.assertEqual(app.text_of(".video-title"), TITLES["quick"])


class PastedLinks(unittest.TestCase):
    def test_ctrl_v_of_several_links_queues_them_and_never_sends_the_joined_text(self):
        clipboard = clip.XClipboard()
        self.addCleanup(clipboard.close)
        with Flow() as f:
            app = f.app
            links = [f.link("quick"), f.link("second"), f.link("gated"), f.link("throttled")]
            clipboard.set("\n".join(links) + "\n", "UTF8_STRING")
            field = app.wd.find("input.url-input")
            app.wd.click(field)
            clip.xdotool("windowfocus", "--sync", window_of(app))
            app.wait_for(lambda: app.run("return document.hasFocus() && document.activeElement === arguments[0]",
                                         {ELEMENT_KEY: field}), what="the focused field")
            clip.xdotool("key", "ctrl+v")
            app.wait_for(lambda: app.run("return arguments[0].value", {ELEMENT_KEY: field}) == " ".join(links),
                         what="the pasted links on one line")
            app.press("Найти")
            f.wait_card(TITLES["quick"])
            self.assertEqual(f.queue_rows(), links[1:])
            self.assertEqual(f.alerts(), [])
            self.assertEqual(yt_dlp_links(f), [links[0]])

    def test_a_text_with_spaces_that_is_no_link_is_refused_before_yt_dlp(self):
        with Flow() as f:
            app = f.app
            # A URL parser takes this for one YouTube link whose v holds the rest.
            app.type_into("input.url-input", f.link("quick") + " и ещё текст")
            app.press("Найти")
            app.wait_for(lambda: (app.text_of(".urlbar-error") or "").startswith("Некорректная ссылка"),
                         what="the link error")
            self.assertEqual(yt_dlp_links(f), [])
            self.assertIsNone(app.text_of(".queue-panel"))


class KeyboardFocus(unittest.TestCase):
    def active(self, app, css):
        return app.run("return !!document.activeElement && !!document.activeElement.closest(arguments[0])", css)

    def test_the_window_opens_with_ctrl_v_and_enter_going_to_the_link_field(self):
        clipboard = clip.XClipboard()
        self.addCleanup(clipboard.close)
        f = Flow()
        self.addCleanup(f.close)
        # A first start, as the window opens: no reload of the page, no click into it.
        app = f.start(seed={})
        clipboard.set(f.link("quick"), "UTF8_STRING")
        clip.xdotool("windowfocus", "--sync", window_of(app))
        app.wait_for(lambda: app.run("return document.hasFocus()"), what="the window focused")
        self.assertTrue(self.active(app, "input.url-input"))
        clip.xdotool("key", "ctrl+v", "Return")
        f.wait_card(TITLES["quick"])
        self.assertEqual(yt_dlp_links(f), [f.link("quick")])

    def test_enter_and_download_keep_the_focus_on_the_card(self):
        with Flow() as f:
            app = f.app
            field = app.wd.find("input.url-input")
            app.wd.send_keys(field, f.link("gated") + "\ue007")  # the link, then Enter
            f.wait_card(TITLES["gated"])
            app.wait_for(lambda: self.active(app, ".video-card .format-btn.selected"), what="the focus on the card")
            # On to «Скачать», and Enter there.
            download = app.enabled_button("Скачать")
            app.run("arguments[0].focus()", {ELEMENT_KEY: download})
            app.wd.send_keys(download, "\ue007")
            app.wait_for(lambda: app.text_of(".download-card") is not None, what="the download card")
            app.wait_for(lambda: self.active(app, ".download-card .dl-actions button"),
                         what="the focus on the download card's button")
            self.assertEqual(app.run("return document.activeElement.textContent.trim()"), "Пауза")
            f.media.open_gate()
            f.wait_status("готово", timeout=60)


if __name__ == "__main__":
    unittest.main()
