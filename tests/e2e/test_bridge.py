"""The page <-> native bridge under load, in the real window: every call is answered exactly once,
whatever the handler does, across page loads and native dialogs. `make test` also runs this file
against the program built with AddressSanitizer and UndefinedBehaviorSanitizer (make test-asan)."""
import time
import unittest
from pathlib import Path

from kxdriver import KorvexApp, NativeWindows, wait_for, xdotool

# WebKit drops the JavaScript context it reads script messages through after ten idle seconds; its
# timer looks again at most ten seconds later. Idle for longer than both, a context is surely new.
CONTEXT_IDLE_S = 22

# Calls that answer at once, each with the reply's expected shape.
QUICK = [
    ("plugin:app|name", {}, "ok"),
    ("get_file_size_label", {"path": "/nonexistent"}, "ok"),
    ("get_runtime_config", {}, "ok"),
    ("list_resumable", {}, "ok"),
    ("tail_log", {"maxLines": 5}, "ok"),
    ("check_dependencies", {}, "ok"),
    ("plugin:window|is_maximized", {}, "ok"),
    ("plugin:window|set_size", {}, "err"),
    ("no_such_command", {}, "err"),
    ("tail_log", {"maxLines": "x"}, "err"),
]

# Sends many calls at once and records every answer each call gets (a second answer of one call
# would show as a second entry).
MANY = """
const [calls, rounds, done] = arguments;
const answers = [];
const sent = [];
for (let r = 0; r < rounds; r++)
  for (const [cmd, args] of calls) {
    const i = sent.length;
    sent.push(cmd);
    window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd, args}))
      .then(t => answers.push([i, JSON.parse(t)]), e => answers.push([i, {bridge_error: String(e)}]));
  }
const until = Date.now() + 120000;
(function wait() {
  if (answers.length >= sent.length || Date.now() > until) done({sent, answers});
  else setTimeout(wait, 20);
})();
"""


class Bridge(NativeWindows, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = cls.enterClassContext(KorvexApp())
        cls.main_window = wait_for(lambda: xdotool("search", "--onlyvisible", "--pid", str(cls.app.app_pids()[0])),
                                   what="the main window")[0]

    def setUp(self):
        self.assertTrue(self.app.app_pids(), "the application is gone")

    def choose_file(self, picker, path, key):
        """Types the path into the picker's location field as a person would, until it answers (the
        field may still be opening when the first keys come)."""
        def attempt():
            if self.answers(key) or picker not in self.native_windows():
                return True
            xdotool("windowfocus", "--sync", picker)
            xdotool("key", "ctrl+l")
            time.sleep(0.3)
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "20", str(path))
            time.sleep(0.3)
            xdotool("key", "Return")
            try:
                return self.app.wait_for(lambda: self.answers(key), timeout=5)
            except TimeoutError:
                return False
        wait_for(attempt, timeout=60, interval=0, what="the chosen file")

    def post(self, key, cmd, args):
        """A call whose answers are collected in window.__kxAnswers[key]."""
        self.app.run("""const [key, cmd, args] = arguments; window.__kxAnswers = window.__kxAnswers || {};
            const list = window.__kxAnswers[key] = [];
            window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd, args}))
              .then(t => list.push(JSON.parse(t)), e => list.push({bridge_error: String(e)}));""", key, cmd, args)

    def answers(self, key):
        return self.app.run("return (window.__kxAnswers || {})[arguments[0]] || []", key)

    def assert_usable(self):
        """The page still answers and takes input."""
        app = self.app
        self.assertEqual(list(app.invoke("plugin:app|name")), ["ok"])
        self.assertFalse(app.run("return document.body.inert"), "the page stays inert")
        app.type_into("input.url-input", "x")
        self.assertEqual(app.run("return document.querySelector('input.url-input').value"), "x")
        app.run("const i = document.querySelector('input.url-input'); i.value = '';"
                "i.dispatchEvent(new Event('input', {bubbles: true}))")

    def test_many_calls_at_once_each_get_one_answer(self):
        result = self.app.run_async(MANY, [[c, a] for c, a, _ in QUICK], 20, timeout=150)
        sent, answers = result["sent"], result["answers"]
        self.assertEqual(len(answers), len(sent))
        self.assertEqual(sorted(i for i, _ in answers), list(range(len(sent))), "a call answered twice or never")
        for i, reply in answers:
            cmd, _, shape = QUICK[i % len(QUICK)]
            self.assertEqual(list(reply), [shape], f"{cmd}: {reply}")

    def test_a_handler_that_throws_still_answers_and_the_page_stays_usable(self):
        app = self.app
        for cmd, args in (("get_runtime_config", {}), ("plugin:app|identifier", {})):
            with self.subTest(cmd=cmd):
                self.assertEqual(app.invoke("plugin:automation|fail_next", {"cmd": cmd}), {"ok": None})
                self.assertEqual(app.invoke(cmd, args), {"err": f"{cmd}: the call ended without an answer"})
                self.assertIn("ok", app.invoke(cmd, args), "the fault outlived one call")
        # A dialog call that fails: the page's own picker call settles, and the page takes input again.
        app.press_css("button[aria-label='Настройки']")
        app.wait_for(lambda: app.run("return !document.querySelector('.modal .btn-primary').disabled"),
                     what="the settings loaded")
        app.invoke("plugin:automation|fail_next", {"cmd": "plugin:dialog|open"})
        app.press_css(".modal .folder-btn")
        app.wait_for(lambda: not app.run("return document.body.inert"), what="the page out of its dialog wait")
        self.assertEqual(self.native_windows(), [], "a picker opened")
        app.press_css(".modal button[aria-label='Закрыть']")
        app.wait_for(lambda: app.run("return !document.querySelector('.modal')"), what="Settings closed")
        self.assert_usable()

    def test_calls_across_a_page_load(self):
        app = self.app
        # Calls still running when the page goes (a task, a clipboard read, a question box), then the
        # new page's own calls.
        app.run("""window.__kxOldPage = true;
                   for (let i = 0; i < 40; i++)
                     for (const cmd of ['check_dependencies', 'list_resumable', 'plugin:clipboard|read_text'])
                       window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd, args: {}}));
                   window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd: 'plugin:dialog|ask',
                     args: {message: 'Перезагрузка?'}}));
                   location.reload();""")
        question = wait_for(self.native_windows, what="the question box")[0]
        app.wait_for(lambda: app.run("return document.readyState === 'complete' && !window.__kxOldPage"
                                     " && typeof window.__kxEvent === 'function'"), what="the new page")
        result = app.run_async(MANY, [[c, a] for c, a, _ in QUICK[:4]], 10, timeout=150)
        self.assertEqual(len(result["answers"]), len(result["sent"]))
        self.close_native(question)
        self.assert_usable()

    def test_dialogs_opened_and_closed(self):
        app = self.app
        for round in range(3):
            for op, args in (("ask", {"message": "Удалить?"}), ("message", {"message": "Готово"}),
                             ("open", {"title": "Файл cookies", "directory": False,
                                       "filters": [{"name": "cookies", "extensions": ["txt"]}]}),
                             ("open", {"title": "Папка", "directory": True})):
                key = f"{op}{round}"
                self.post(key, f"plugin:dialog|{op}", args)
                window = wait_for(self.native_windows, what=f"the {op} dialog")[0]
                # While it is open the page's other calls go on.
                self.assertIn("ok", app.invoke("list_resumable"))
                self.close_native(window)
                app.wait_for(lambda: self.answers(key), what=f"the {op} answer")
                self.assertEqual(len(self.answers(key)), 1)
                self.assertIn(self.answers(key)[0], ({"ok": False}, {"ok": None}))
        self.assert_usable()

    def test_a_file_chosen_long_after_the_picker_opened(self):
        """The cookies chooser left open while WebKit renews its message context, then a file chosen,
        a fetch, a refused download and the cookies removed, and the window idle again: the answers
        come whole and the application lives on."""
        app = self.app
        cookies = Path(app.data_home) / "cookies.txt"
        cookies.write_text("# Netscape HTTP Cookie File\n", encoding="utf-8")
        self.post("cookies", "plugin:dialog|open", {"title": "Файл cookies", "directory": False,
                                                    "filters": [{"name": "cookies", "extensions": ["txt"]}]})
        picker = wait_for(self.native_windows, what="the cookies chooser")[0]
        time.sleep(CONTEXT_IDLE_S)
        self.choose_file(picker, cookies, "cookies")
        self.assertEqual(self.answers("cookies"), [{"ok": str(cookies)}])
        for cmd, args in (("get_video_info", {"url": "http://127.0.0.1:9/v", "cookiesFile": str(cookies)}),
                          ("download_video", {"url": "http://127.0.0.1:9/v", "formatId": "b", "outputDir": "/nonexistent",
                                              "isAudioOnly": False, "cookiesFile": str(cookies)}),
                          ("get_runtime_config", {})):
            reply = app.invoke(cmd, args, timeout=120)
            self.assertEqual(len(reply), 1, reply)
            self.assertNotIn("bridge_error", reply)
        time.sleep(CONTEXT_IDLE_S)
        self.assertTrue(app.app_pids(), "the application died")
        self.assert_usable()


if __name__ == "__main__":
    unittest.main()
