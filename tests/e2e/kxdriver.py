"""Drives the real korvex window through WebKitWebDriver with a small W3C WebDriver client.

    with KorvexApp(binary) as app:            # fresh data folder, --automation
        app.wait_for(lambda: app.run("return document.title") == "...")
        reply = app.invoke("get_file_size_label", {"path": p})   # {"ok": ...} or {"err": ...}
        app.screenshot(path)

Run test files through run.sh: it gives them a network namespace with only loopback (nothing
reaches the internet) and a virtual display.
"""
import base64
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

DRIVER = os.environ.get("KX_WEBDRIVER", "WebKitWebDriver")
DEFAULT_TIMEOUT = 20.0
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status, self.error, self.message = status, error, message


def wait_for(predicate, timeout=DEFAULT_TIMEOUT, interval=0.05, what="condition"):
    """Polls until predicate() is truthy; returns its value. Exceptions count as 'not yet'."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except Exception as e:  # noqa: BLE001 - the page may still be loading
            last = e
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}" + (f" (last error: {last})" if last else ""))
        time.sleep(interval)


def alive(pid):
    """A process counts while it exists and is no zombie."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def lock_is_free(path):
    """Whether no process holds the lock file (taken and let go again at once)."""
    try:
        with open(path, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            fcntl.flock(f, fcntl.LOCK_UN)
            return True
    except BlockingIOError:
        return False
    except FileNotFoundError:
        return True


def xdotool(*args):
    """Runs xdotool on the test's virtual display; its words of output."""
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10, check=True).stdout.split()


class NativeWindows:
    """For a test that has `self.app` and `self.main_window`: the application's native dialogs."""

    def native_windows(self):
        """The application's windows other than the main one (its native dialogs on screen)."""
        return [w for w in xdotool("search", "--onlyvisible", "--pid", str(self.app.app_pids()[0]))
                if w != self.main_window]

    def close_native(self, window):
        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Escape")
        wait_for(lambda: window not in self.native_windows(), what="the native dialog to close")


def complete_lines(path):
    """The lines of a file another process appends to, up to the last whole one: a line still being
    written is not seen until its end is there."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        return []
    return text[:text.rfind("\n") + 1].splitlines()


def write_whole(path, text):
    """Replaces a file another process may read at any moment: it sees the old or the new text, whole."""
    path = Path(path)
    part = path.with_name(path.name + ".part")
    part.write_text(text, encoding="utf-8")
    part.replace(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """The few W3C WebDriver endpoints the tests need."""

    def __init__(self, base):
        self.base = base
        self.session = None

    def request(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None

    def s(self, method, path, body=None, timeout=DEFAULT_TIMEOUT):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def new_session(self, binary, args):
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        self.session = self.request("POST", "/session", caps, timeout=60)["sessionId"]

    def delete_session(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:  # noqa: BLE001 - the browser may already be gone
                pass
            self.session = None

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=DEFAULT_TIMEOUT):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 5)

    def screenshot_png(self):
        return base64.b64decode(self.s("GET", "/screenshot"))

    def find(self, css):
        el = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(el.values()))

    def click(self, element_id):
        self.s("POST", f"/element/{element_id}/click", {})

    def url(self):
        return self.s("GET", "/url")

    def send_keys(self, element_id, text):
        self.s("POST", f"/element/{element_id}/value", {"text": text})

    def set_window_rect(self, width, height):
        return self.s("POST", "/window/rect", {"width": width, "height": height})


class KorvexApp:
    """The real application started by WebKitWebDriver with --automation and a fresh data folder."""

    def __init__(self, binary=None, data_home=None, extra_env=None):
        self.binary = str(Path(binary or os.environ["KX_BIN"]).resolve())
        self._own_data = data_home is None
        self.data_home = Path(data_home or tempfile.mkdtemp(prefix="kx-e2e-"))
        self.extra_env = extra_env or {}
        self.driver_proc = None
        self.wd = None
        self.reports = None

    # --- life cycle
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=str(self.data_home), NO_AT_BRIDGE="1", **self.extra_env)
        # A program built with the sanitizers (make test-asan): its reports go to files that stop() reads.
        # A program built with the sanitizers (make test-asan): what they report (to files, or to
        # the standard error the driver passes on to the program) fails stop().
        self.reports = None
        stderr = subprocess.DEVNULL
        if os.environ.get("KX_SANITIZER_REPORTS"):
            self.reports = Path(tempfile.mkdtemp(prefix="kx-sanitizer-"))
            supp = Path(__file__).resolve().parent / "ubsan.supp"
            for name, extra in (("ASAN_OPTIONS", f"log_path={self.reports / 'asan'}"),
                                ("UBSAN_OPTIONS", f"log_path={self.reports / 'ubsan'}:suppressions={supp}")):
                env[name] = ":".join(filter(None, [env.get(name), extra]))
            stderr = open(self.reports / "stderr.txt", "wb")
        self.driver_proc = subprocess.Popen([DRIVER, f"--port={port}", "--host=127.0.0.1"], env=env,
                                            stdout=subprocess.DEVNULL, stderr=stderr)
        if stderr is not subprocess.DEVNULL:
            stderr.close()
        self.wd = WebDriver(f"http://127.0.0.1:{port}")
        wait_for(lambda: self.wd.request("GET", "/status", timeout=1).get("ready"), what="WebKitWebDriver")
        self.wd.new_session(self.binary, ["--automation"])
        # The page has loaded once its own script has set up the event entry point.
        self.wait_for(lambda: self.run("return typeof window.__kxEvent === 'function'"), what="the page script")

    def stop(self):
        pids = self.app_pids() if self.driver_proc else []
        if self.wd:
            self.wd.delete_session()
        if self.driver_proc:
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
            self.driver_proc = None
        # One copy of the application per data folder: the next start on this folder waits for
        # this one to be gone.
        try:
            wait_for(lambda: not any(alive(p) for p in pids), timeout=30, what="the application to exit")
        except TimeoutError:
            for p in pids:
                if alive(p):
                    os.kill(p, signal.SIGKILL)
        # ...and for its lock on the data folder to be free, which is what the next start asks for.
        lock = self.data_dir / "locks" / "instance.lock"
        wait_for(lambda: lock_is_free(lock), timeout=30, what="the data folder's lock")
        if self._own_data and not os.environ.get("KX_E2E_KEEP"):
            shutil.rmtree(self.data_home, ignore_errors=True)
        if self.reports:
            found = [f for f in sorted(self.reports.iterdir()) if f.name != "stderr.txt"]
            text = "".join(f.read_text(errors="replace") for f in found)
            err = (self.reports / "stderr.txt").read_text(errors="replace")
            if "runtime error:" in err or "Sanitizer" in err:
                text += err
            shutil.rmtree(self.reports, ignore_errors=True)
            self.reports = None
            if text:
                raise AssertionError("the sanitizers reported:\n" + text)

    # --- the application
    @property
    def data_dir(self):
        return self.data_home / "com.korvex.app"

    def log_text(self):
        """The log's whole lines so far (the application may be writing the next one)."""
        return "".join(line + "\n" for line in complete_lines(self.data_dir / "logs" / "korvex.log"))

    def app_pids(self):
        """The application processes the driver started (its direct children)."""
        out = []
        for d in Path("/proc").iterdir():
            if d.name.isdigit():
                try:
                    stat = (d / "stat").read_text()
                    if int(stat.rsplit(")", 1)[1].split()[1]) == self.driver_proc.pid:
                        out.append(int(d.name))
                except (OSError, IndexError, ValueError):
                    pass
        return out

    def clicks_at(self, element_id, count=2, gap_ms=80):
        """Clicks of the real X pointer at the centre of the element, `gap_ms` apart, all at that
        same point: what the page has put there by the later clicks gets them, as under a person's
        hand. The X server stamps each click when it is made, however busy the page is then (the
        driver's own pointer actions wait for the page between clicks)."""
        x, y = self.run("const r = arguments[0].getBoundingClientRect();"
                        "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]",
                        {ELEMENT_KEY: element_id})
        window = xdotool("search", "--onlyvisible", "--pid", str(self.app_pids()[0]))[0]
        xdotool("mousemove", "--window", window, str(x), str(y))
        xdotool("click", "--repeat", str(count), "--delay", str(gap_ms), "1")

    # --- the page
    def run(self, script, *args):
        return self.wd.execute(script, *args)

    def run_async(self, script, *args, timeout=DEFAULT_TIMEOUT):
        return self.wd.execute_async(script, *args, timeout=timeout)

    def wait_for(self, predicate, timeout=DEFAULT_TIMEOUT, what="condition"):
        return wait_for(predicate, timeout=timeout, what=what)

    def invoke(self, cmd, args=None, timeout=DEFAULT_TIMEOUT):
        """One call over the page's bridge: {"ok": value} or {"err": text}."""
        return self.run_async(
            """const [cmd, args, done] = arguments;
               window.webkit.messageHandlers.kx.postMessage(JSON.stringify({cmd, args}))
                 .then(t => done(JSON.parse(t)), e => done({bridge_error: String(e)}));""",
            cmd, args or {}, timeout=timeout)

    def record_events(self):
        """From now on every event handed to the page is also kept in window.__kxSeen."""
        self.run("""if (!window.__kxSeen) {
                      window.__kxSeen = [];
                      const deliver = window.__kxEvent;
                      window.__kxEvent = (name, payload) => { window.__kxSeen.push({name, payload}); deliver(name, payload); };
                    }""")

    def seen_events(self):
        return self.run("return window.__kxSeen || []")

    def body_text(self):
        return self.run("return document.body ? document.body.innerText : ''")

    # --- as a person uses the page
    def element(self, script, *args):
        """The element a script returns (None when it returns none), as a WebDriver element id."""
        el = self.run(script, *args)
        return next(iter(el.values())) if el else None

    def button(self, caption, within="body"):
        """The visible button (or link button) whose own text is exactly `caption`."""
        return self.element("""const [caption, within] = arguments;
            const root = document.querySelector(within);
            return root && [...root.querySelectorAll('button')].find(b =>
              b.textContent.trim() === caption && b.getClientRects().length > 0) || null;""", caption, within)

    def settled(self, element_id):
        """The control takes clicks: a control that appeared or changed its meaning a moment ago
        ignores them until the time it shows in data-ready-at (on the page's performance clock)."""
        return self.run("const b = arguments[0]; return !b.dataset.readyAt || performance.now() >= +b.dataset.readyAt",
                        {ELEMENT_KEY: element_id})

    def enabled_button(self, caption, within="body", timeout=DEFAULT_TIMEOUT):
        """Waits for an enabled button with this caption that takes clicks; its element id."""
        return self.wait_for(lambda: (b := self.button(caption, within)) and
                             self.run("return !arguments[0].disabled", {ELEMENT_KEY: b}) and self.settled(b) and b,
                             timeout=timeout, what=f"an enabled button «{caption}»")

    def press(self, caption, within="body", timeout=DEFAULT_TIMEOUT):
        """Waits for an enabled button with this caption and clicks it through the driver."""
        self.wd.click(self.enabled_button(caption, within, timeout))

    def press_css(self, css):
        self.wd.click(self.wait_for(lambda: (el := self.wd.find(css)) and self.settled(el) and el, what=css))

    def type_into(self, css, text):
        el = self.wait_for(lambda: self.wd.find(css), what=css)
        self.wd.send_keys(el, text)

    def text_of(self, css):
        return self.run("const e = document.querySelector(arguments[0]); return e ? e.innerText : null", css)

    def local_storage(self, key):
        return self.run("return localStorage.getItem(arguments[0])", key)

    def seed_storage(self, items):
        """Puts items into the page's local storage and reloads, as if an earlier run had left them."""
        # The page stores what it loaded in its first effects, which run after its first paint (or a
        # 100 ms fallback) and go on running while a reload is under way: on a busy machine they
        # would write over the items put here. They are waited for first.
        self.run_async("const done = arguments[arguments.length - 1]; let over = false;"
                       "const after = () => { if (!over) { over = true; setTimeout(done, 0); } };"
                       "setTimeout(() => { requestAnimationFrame(after); setTimeout(after, 150); }, 150)")
        self.run("for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);"
                 "window.__kxEvent = undefined; location.reload();", items)
        self.wait_for(lambda: self.run("return typeof window.__kxEvent === 'function'"), what="the reloaded page")

    def screenshot(self, path):
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        # The web view answers at its next repaint, and a page at rest has none coming: a transparent
        # pixel put in and taken out again just after the request gives it one.
        self.run("setTimeout(() => { const d = document.createElement('div');"
                 " d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';"
                 " document.body.append(d); setTimeout(() => d.remove(), 300); }, 100)")
        path.write_bytes(self.wd.screenshot_png())
        return path
