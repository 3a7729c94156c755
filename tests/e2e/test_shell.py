"""The real window, page and bridge, driven through WebKitWebDriver (run through run.sh)."""
import os
import tempfile
import unittest
from pathlib import Path

from kxdriver import KorvexApp, WebDriverError, wait_for

OUT = Path(os.environ.get("KX_E2E_OUT", "e2e-out"))
PRODUCT = "Лумок - качает видео"
START_LINE = "[korvex_lib][INFO] Korvex v0.1.0 запущен"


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

    def test_6_document_carries_the_policy_header(self):
        csp = self.app.run_async("""
            const done = arguments[arguments.length - 1];
            fetch('/').then(r => done(r.headers.get('content-security-policy')), e => done(String(e)));""")
        self.assertIn("default-src 'self'", csp)
        script_src = next(d for d in csp.split("; ") if d.startswith("script-src"))
        self.assertRegex(script_src, r"^script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$")
        script = self.app.run_async("""
            const done = arguments[arguments.length - 1];
            const src = document.querySelector('script[src]').getAttribute('src');
            fetch(src).then(r => done(r.headers.get('content-security-policy')));""")
        self.assertIsNone(script)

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


if __name__ == "__main__":
    unittest.main()
