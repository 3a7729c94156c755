"""The real window, page and bridge, driven through WebKitWebDriver (run through run.sh)."""
import base64
import hashlib
import os
import socket
import tempfile
import threading
import unittest
from html.parser import HTMLParser
from pathlib import Path

from kxdriver import KorvexApp, WebDriverError, wait_for

OUT = Path(os.environ.get("KX_E2E_OUT", "e2e-out"))
PRODUCT = "Лумок - качает видео"
START_LINE = "[korvex_lib][INFO] Korvex v0.1.0 запущен"


def parse_document(html):
    """The document's elements in order: (where: "head" or "body", tag, attributes, text inside)."""
    class Parser(HTMLParser):
        def __init__(self):
            super().__init__()
            self.where, self.found = None, []

        def handle_starttag(self, tag, attrs):
            if tag in ("head", "body"):
                self.where = tag
            elif tag != "html":
                self.found.append([self.where, tag, dict(attrs), ""])

        def handle_data(self, data):
            if self.found and data.strip():
                self.found[-1][3] += data.strip()

    p = Parser()
    p.feed(html)
    return [tuple(e) for e in p.found]


class ShellTest(unittest.TestCase):
    """One application run; the tests go in name order and the last one closes the window."""

    @classmethod
    def setUpClass(cls):
        cls.app = cls.enterClassContext(KorvexApp())

    def test_1_page_renders_from_the_table(self):
        app = self.app
        self.assertEqual(app.wd.url(), "korvex://localhost/")
        self.assertEqual(app.run("return document.title"), PRODUCT)
        # The page's script rendered into its mount element and its style sheet applied.
        self.assertTrue(app.wait_for(lambda: app.run("return document.querySelector('#root').childElementCount > 0")))
        self.assertTrue(app.run("return [...document.styleSheets].some(s => s.href && s.href.endsWith('.css'))"))
        app.screenshot(OUT / "korvex.png")

    def test_2_log_has_the_start_line(self):
        first_lib = self.app.wait_for(
            lambda: next((line for line in self.app.log_text().splitlines() if "[korvex_lib]" in line), None),
            what="korvex_lib's first line in korvex.log")
        self.assertTrue(first_lib.endswith(START_LINE), first_lib)

    def test_3_command_round_trip(self):
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"x" * 1536)
            f.flush()
            # (command, args, exact reply) or (command, args, start of the rejection text)
            cases = [
                ("get_file_size_label", {"path": f.name}, {"ok": "1.5 KiB"}),
                ("get_file_size_label", {}, "invalid args `path` for command `get_file_size_label`: "),
                ("no_such_command", {}, {"err": "Command no_such_command not found"}),
                ("get_runtime_config", {}, {"ok": {"custom_yt_dlp_path": "", "custom_ffmpeg_path": "",
                                                  "disable_auto_update": False}}),
            ]
            for cmd, args, want in cases:
                with self.subTest(cmd=cmd, args=args):
                    got = self.app.invoke(cmd, args)
                    if isinstance(want, str):
                        self.assertTrue(got.get("err", "").startswith(want), got)
                    else:
                        self.assertEqual(got, want)

    def test_4_event_reaches_the_page_listeners(self):
        app = self.app
        app.record_events()
        self.assertEqual(app.invoke("plugin:automation|emit", {"event": "yt-dlp-updated", "payload": "2099.01.02"}),
                         {"ok": None})
        seen = app.wait_for(lambda: app.seen_events(), what="the event")
        self.assertEqual(seen, [{"name": "yt-dlp-updated", "payload": "2099.01.02"}])
        # The page's own listener took it: the status line shows the new version.
        app.wait_for(lambda: "2099.01.02" in app.body_text(), what="the version on the page")

    def test_5_policy_blocks_inline_script_and_foreign_image(self):
        app = self.app
        result = app.run_async("""
            const done = arguments[arguments.length - 1];
            const violations = [];
            document.addEventListener('securitypolicyviolation',
              e => violations.push([e.effectiveDirective, e.blockedURI]));
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            const load = src => new Promise(r => {
              const img = new Image();
              img.onload = () => r('loaded'); img.onerror = () => r('error');
              img.src = src;
            });
            Promise.all([load('/favicon.png'), load('https://thumbs.example.invalid/x.jpg')]).then(images =>
              setTimeout(() => done({ran: window.__inlineRan === true, images, violations}), 50));
        """)
        self.assertFalse(result["ran"])
        self.assertEqual(result["images"], ["loaded", "error"])
        directives = sorted(v[0] for v in result["violations"])
        self.assertEqual(directives, ["img-src", "script-src-elem"] if "script-src-elem" in directives
                         else ["img-src", "script-src"], result["violations"])

    def test_6_served_document_and_the_hash_of_its_script(self):
        served = self.app.run_async("""
            const done = arguments[arguments.length - 1];
            const base64 = buf => { let s = ''; for (const b of new Uint8Array(buf)) s += String.fromCharCode(b); return btoa(s); };
            (async () => {
              const doc = await fetch('/');
              const html = await doc.text();
              const page = new DOMParser().parseFromString(html, 'text/html');
              const script = await fetch(page.querySelector('script[src]').getAttribute('src'));
              const sheet = await fetch(page.querySelector('link[rel=stylesheet]').getAttribute('href'));
              done({html, csp: doc.headers.get('content-security-policy'), script: base64(await script.arrayBuffer()),
                    scriptCsp: script.headers.get('content-security-policy'), sheetCsp: sheet.headers.get('content-security-policy')});
            })().catch(e => done({error: String(e)}));""")
        self.assertNotIn("error", served)
        doc = parse_document(served["html"])
        head = [(tag, attrs) for where, tag, attrs, _ in doc if where == "head"]
        self.assertEqual([t for t, _ in head], ["meta", "link", "meta", "link", "link", "title", "script", "link"], head)
        _, icon, viewport, hint1, hint2, _, script, sheet = (attrs for _, attrs in head)
        self.assertEqual(icon, {"rel": "icon", "type": "image/png", "href": "/favicon.png"})
        self.assertEqual(viewport["content"], "width=device-width, initial-scale=1.0")
        # The connection hints: the font stylesheet's host, then the font files' host for cross-origin use.
        directives = {d.split(" ")[0]: d.split(" ")[1:] for d in served["csp"].split("; ")}
        self.assertEqual(hint1, {"rel": "preconnect", "href": directives["style-src"][-1]})
        self.assertEqual(hint2, {"rel": "preconnect", "href": directives["font-src"][-1], "crossorigin": None})
        # The module script and the style sheet, both for cross-origin use; nothing inline anywhere.
        self.assertEqual(script["type"], "module")
        self.assertIn("crossorigin", script)
        self.assertRegex(script["src"], r"^/assets/index-[\w-]+\.js$")
        self.assertEqual(sheet["rel"], "stylesheet")
        self.assertIn("crossorigin", sheet)
        self.assertRegex(sheet["href"], r"^/assets/index-[\w-]+\.css$")
        self.assertEqual([t for _, t, _, _ in doc if t in ("script", "style")], ["script"])
        self.assertEqual([text for _, t, _, text in doc if t == "script"], [""])
        self.assertEqual([(t, a) for where, t, a, _ in doc if where == "body"], [("div", {"id": "root"})])
        # The header: the configured five directives and script-src with 'self' and exactly one
        # hash, the SHA-256 of the script as served.
        digest = base64.b64encode(hashlib.sha256(base64.b64decode(served["script"])).digest()).decode()
        self.assertEqual(directives["script-src"], ["'self'", f"'sha256-{digest}'"])
        self.assertEqual(sorted(directives), ["default-src", "font-src", "img-src", "media-src", "script-src", "style-src"])
        self.assertEqual(directives["default-src"], ["'self'"])
        self.assertIsNone(served["scriptCsp"])
        self.assertIsNone(served["sheetCsp"])

    def test_7_capability(self):
        cases = [
            ("plugin:window|inner_size", {"ok": {"width": 1024, "height": 720}}),
            ("plugin:window|is_decorated", {"ok": False}),
            ("plugin:window|title", {"ok": PRODUCT}),
            ("plugin:window|set_size", {"err": "plugin:window|set_size not allowed by the window's capability"}),
            ("plugin:window|hide", {"err": "plugin:window|hide not allowed by the window's capability"}),
            ("plugin:opener|open_path", {"err": "plugin:opener|open_path not allowed by the window's capability"}),
            ("plugin:opener|open_url", {"err": "url not allowed on the configured scope: file:///etc/passwd"}),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                args = {"url": "file:///etc/passwd"} if cmd.endswith("open_url") else {}
                self.assertEqual(self.app.invoke(cmd, args), want)

    def test_8_navigation_off_origin_is_refused(self):
        app = self.app
        app.run("window.location.href = 'http://127.0.0.1:9/elsewhere';")
        app.run("window.location.href = 'korvex://localhost/#still-here';")
        wait_for(lambda: app.wd.url() == "korvex://localhost/#still-here", what="the in-app navigation")
        self.assertEqual(app.run("return typeof window.__kxEvent"), "function")

    def test_9_granted_close_ends_the_application(self):
        app = self.app
        pids = app.app_pids()
        self.assertEqual(len(pids), 1, pids)
        try:
            app.run("window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd: 'plugin:window|close', args: {}}));")
        except WebDriverError:
            pass  # the window may be gone before the driver hears back
        wait_for(lambda: not Path(f"/proc/{pids[0]}").exists() or
                 Path(f"/proc/{pids[0]}/stat").read_text().split(") ")[1][0] == "Z", what="the application to exit")


class SilentProxy:
    """A proxy on 127.0.0.1 that takes every connection and never answers."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.conns = []
        threading.Thread(target=self.take, daemon=True).start()

    def take(self):
        while True:
            try:
                self.conns.append(self.server.accept()[0])
            except OSError:
                return

    def waiting(self):
        """The connections whose client still waits for an answer (not closed from its side)."""
        n = 0
        for c in list(self.conns):
            c.setblocking(False)
            try:
                while c.recv(65536):
                    pass
            except BlockingIOError:
                n += 1
        return n

    def close(self):
        self.server.close()
        for c in self.conns:
            c.close()


class UnansweredFontHostTest(unittest.TestCase):
    """The web fonts' host takes the connection and never answers: the page loads and shows all the
    same, in the system's faces, while the font request still waits."""

    def test_the_page_loads_while_the_fonts_wait(self):
        proxy = SilentProxy()
        self.addCleanup(proxy.close)
        env = {"https_proxy": proxy.url, "HTTPS_PROXY": proxy.url, "no_proxy": "127.0.0.1,localhost"}
        with KorvexApp(extra_env=env) as app:
            app.wait_for(lambda: app.run("return document.readyState") == "complete", what="the page's load")
            app.wait_for(lambda: proxy.waiting() > 0, what="the font request at the silent host")
            fonts = app.run("""return [...document.querySelectorAll('link[rel=stylesheet]')]
                .filter(l => l.href.startsWith('https://fonts.googleapis.com/')).map(l => l.sheet === null)""")
            # The font style sheet is still on its way: the load did not wait for it.
            self.assertEqual(fonts, [True])
            self.assertGreater(proxy.waiting(), 0)
            self.assertTrue(app.run("return document.querySelector('#root').childElementCount > 0"))
            self.assertEqual(app.run("return getComputedStyle(document.querySelector('.app')).display"), "flex")
            self.assertIn("Вставьте ссылку", app.body_text())


if __name__ == "__main__":
    unittest.main()
