#!/usr/bin/env python3
"""CPU of the real window, summed over its process tree (korvex, its web and network processes), and
the repaints per second the X server sees, side by side in one run:

    bench/window_cpu.py idle --korvex build-release/bin/korvex \
        --baseline build-release/bin/kx-webkit-baseline [--seconds 10]
        idle: korvex's start view (its status dot pulsing, then at rest after 20 s without input, then
        with the window unmapped) against a bare WebKitGTK window
    bench/window_cpu.py download --korvex build-release/bin/korvex [--seconds 20] [--rate 7864320] [--after 5]
            [--against OLD/bin/korvex] [--rounds 1] [--css 'RULES']
        during a download served on 127.0.0.1 at --rate bytes a second, with the system's yt-dlp: the
        application's tree against yt-dlp's own (yt-dlp and its children), first from pressing
        «Скачать» to --after seconds after yt-dlp's first bytes on disk (the start), then over the
        window. The file is made long enough for the window. --rounds N runs N rounds, alternating
        with the build --against when given, and prints each build's median ratio over the window.
        --css adds a style sheet to the page before the press (trials of a look without a build).

Repaints are X Damage notifications on the root window, those less than 4 ms apart counted as one.
Wraps itself in a network namespace with only loopback and a virtual display, as shell_startup.py does.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "e2e")]
from shell_startup import parent_of, reexec_isolated, stat_fields, stop, tree  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


class RepaintCounter:
    """Counts repaints of the whole screen through the X Damage extension."""

    def __init__(self):
        x11, dmg = ctypes.CDLL("libX11.so.6"), ctypes.CDLL("libXdamage.so.1")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        dmg.XDamageCreate.restype = ctypes.c_ulong
        dmg.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        dmg.XDamageSubtract.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
        dmg.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.x11, self.dmg = x11, dmg
        self.dpy = x11.XOpenDisplay(None)
        if not self.dpy:
            raise RuntimeError("no X display")
        base, err = ctypes.c_int(), ctypes.c_int()
        if not dmg.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(err)):
            raise RuntimeError("the X server has no Damage extension")
        self.notify = base.value  # XDamageNotify is event 0 of the extension
        self.damage = dmg.XDamageCreate(self.dpy, x11.XDefaultRootWindow(self.dpy), 3)  # report non-empty
        self.times = []
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        ev = ctypes.create_string_buffer(192)
        while True:
            self.x11.XNextEvent(self.dpy, ev)
            if ctypes.c_int.from_buffer(ev).value == self.notify:
                self.dmg.XDamageSubtract(self.dpy, self.damage, 0, 0)
                self.x11.XFlush(self.dpy)
                now = time.monotonic()
                if not self.times or now - self.times[-1] > 0.004:
                    self.times.append(now)

    def between(self, t0, t1):
        return sum(1 for t in list(self.times) if t0 <= t < t1)


def cpu_ticks(pid):
    try:
        fields = stat_fields(pid)
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "?"


def group_of(pid, root):
    """'yt-dlp' for yt-dlp and what it runs; else the process's own kind."""
    p = pid
    while p and p != root:
        if comm(p) == "yt-dlp":
            return "yt-dlp"
        p = parent_of(p)
    c = comm(pid)
    return "web" if c.startswith("WebKitWebProces") else "network" if c.startswith("WebKitNetwork") else "main" if pid == root else "other"


def measure(root, seconds, counter, tick=0.25, until=None):
    """CPU seconds by group over `seconds` (or until `until()` holds), sampled often so short-lived
    processes count too."""
    first, last, groups = {}, {}, {}
    t0 = time.monotonic()
    opening = True
    while True:
        for p in tree(root):
            v = cpu_ticks(p)
            if v is None:
                continue
            if p not in first:
                # A process born inside the window counts whole.
                first[p] = v if opening else 0
            # Asked again until known: a child seen between its fork and its exec is still "korvex".
            if groups.get(p, "other") == "other":
                groups[p] = group_of(p, root)
            last[p] = v
        opening = False
        if until() if until else time.monotonic() - t0 >= seconds:
            break
        time.sleep(tick)
    t1 = time.monotonic()
    out = {}
    for p, v in last.items():
        out[groups[p]] = out.get(groups[p], 0.0) + (v - first[p]) / TICK
    out["repaints"] = counter.between(t0, t1) / (t1 - t0)
    out["seconds"] = t1 - t0
    return out


def app_total(m):
    return sum(v for k, v in m.items() if k in ("main", "web", "network", "other"))


def line(name, m, per):
    parts = " ".join(f"{k} {m[k]:.2f}" for k in ("main", "web", "network", "other", "yt-dlp") if k in m)
    app = app_total(m) * per / m["seconds"]
    return f"{name:16s} app {app:6.3f} s CPU per {per:.0f} s ({app / per * 100:5.2f} % of a core)   [{parts}]   repaints {m['repaints']:6.1f}/s"


def start_plain(binary, data):
    app_data = Path(data) / "com.korvex.app"
    app_data.mkdir(parents=True, exist_ok=True)
    (app_data / "config.json").write_text(json.dumps({"custom_yt_dlp_path": "", "custom_ffmpeg_path": "",
                                                      "disable_auto_update": True}))
    env = dict(os.environ, XDG_DATA_HOME=data, KX_REPORT_FIRST_PAINT="1", NO_AT_BRIDGE="1")
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    for ln in proc.stderr:
        if ln.startswith("first-paint "):
            break
        if time.monotonic() > deadline:
            raise RuntimeError(f"{binary}: no first paint")
    threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
    return proc


def window_of(pid):
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                         text=True, timeout=20).stdout.split()
    return out[0] if out else None


def idle(a, counter):
    results = []
    for name, binary in (("bare window", a.baseline), ("korvex", a.korvex)):
        data = tempfile.mkdtemp(prefix="kx-bench-")
        proc = start_plain(binary, data)
        try:
            time.sleep(a.settle)
            wid = window_of(proc.pid)
            if name == "bare window" or not wid:
                results.append((name, measure(proc.pid, a.seconds, counter)))
                continue
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], check=True)
            started = time.monotonic()
            results.append(("korvex pulsing", measure(proc.pid, min(a.seconds, a.rest - a.settle - 1), counter)))
            # The page rests its status dot after 20 s without input.
            time.sleep(max(0.0, a.rest - (time.monotonic() - started)))
            results.append(("korvex idle", measure(proc.pid, a.seconds, counter)))
            subprocess.run(["xdotool", "windowunmap", "--sync", wid], check=True)
            time.sleep(a.settle)
            results.append(("korvex hidden", measure(proc.pid, a.seconds, counter)))
        finally:
            stop(proc)
            shutil.rmtree(data, ignore_errors=True)
    for name, m in results:
        print(line(name, m, 10))


def download(a, counter):
    os.environ.setdefault("KX_E2E_OUT", tempfile.mkdtemp(prefix="kx-bench-e2e-"))
    import flows  # noqa: E402 - needs KX_E2E_OUT first

    f = flows.Flow(binary=a.korvex)
    try:
        root = flows.media_root()
        # Random pictures do not compress: ~36 MB a second of video, so a few seconds last the window.
        length = max(3.5, round(a.rate * (a.after + a.seconds + 8) / 36e6 + 0.5))
        media = root / f"bench-{length}.mp4"
        if not media.exists():
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                            f"nullsrc=s=1280x720:r=25:d={length},geq=lum='random(1)*255':cb=128:cr=128", "-f",
                            "lavfi", "-i", f"sine=frequency=330:duration={length}", "-c:v", "libx264", "-preset",
                            "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", media.name],
                           cwd=root, check=True)
        (root / "bench.mpd").write_text(
            '<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT{length}S"'
            ' minBufferTime="PT2S" profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period>'
            '<AdaptationSet mimeType="video/mp4"><Representation id="720p" codecs="avc1.64001f,mp4a.40.2"'
            f' width="1280" height="720" bandwidth="250000000"><BaseURL>slow/{a.rate}/{media.name}</BaseURL>'
            "</Representation></AdaptationSet></Period></MPD>\n")
        (root / "bench.html").write_text(flows._page("Замер", "bench.mpd"), encoding="utf-8")
        link = "https://www.youtube.com/watch?v=kxbench___"
        links = json.loads(f.map_file.read_text())
        links[link] = f.media.url("bench.html")
        f.map_file.write_text(json.dumps(links))

        app = f.start()
        f.paste(link)
        f.wait_card("Замер", timeout=60)
        if a.css:
            app.run("const s = document.createElement('style'); s.textContent = arguments[0];"
                    " document.head.append(s);", a.css)
        pid = next(p for p in app.app_pids() if os.path.realpath(f"/proc/{p}/exe") == os.path.realpath(a.korvex))
        app.press("Скачать")
        # The download is under way once yt-dlp has written its first bytes. That is watched on disk:
        # polling the page through the driver would itself keep the page busy into the window.
        t_press = time.monotonic()
        first_bytes = []

        def settled():
            if not first_bytes and any(p.stat().st_size > 0 for p in f.downloads.glob("*.part")):
                first_bytes.append(time.monotonic())
            if not first_bytes and time.monotonic() - t_press > 60:
                raise RuntimeError("the download did not start")
            return bool(first_bytes) and time.monotonic() - first_bytes[0] >= a.after

        start = measure(pid, 0, counter, until=settled)
        m = measure(pid, a.seconds, counter)
        after = f.card_pill()
        for name, r in (("download start", start), ("during download", m)):
            ytdlp = r.get("yt-dlp", 0.0)
            print(line(name, r, r["seconds"]))
            print(f"{'':16s} yt-dlp {ytdlp:.3f} s CPU; application / yt-dlp = "
                  f"{app_total(r) / ytdlp if ytdlp else float('nan'):.2f}")
        print(f"{'':16s} (the start runs from the press to {a.after:g} s after the first bytes; "
              f"card after the window: {after})")
        if not re.fullmatch(r"\d+%", after or ""):
            print("warning: the download did not last the whole window; lower --rate or --seconds")
        ytdlp = m.get("yt-dlp", 0.0)
        return app_total(m) / ytdlp if ytdlp else float("nan")
    finally:
        f.close()


def rounds(a, counter):
    builds = [("this build", a.korvex)] + ([("--against", a.against)] if a.against else [])
    ratios = {name: [] for name, _ in builds}
    for i in range(a.rounds):
        for name, binary in builds:
            print(f"--- round {i + 1}, {name} ({binary})", flush=True)
            ratios[name].append(download(argparse.Namespace(**{**vars(a), "korvex": binary}), counter))
    for name, r in ratios.items():
        print(f"{name:12s} window ratios {' '.join(f'{x:.2f}' for x in r)}; median {statistics.median(r):.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("idle", "download"))
    ap.add_argument("--korvex", required=True)
    ap.add_argument("--baseline")
    ap.add_argument("--seconds", type=float, help="the window: 10 s idle, 20 s during a download")
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--rate", type=int, default=7_864_320)
    ap.add_argument("--after", type=float, default=5.0,
                    help="seconds from yt-dlp's first bytes on disk to the download's window")
    ap.add_argument("--against", help="download: an older korvex to alternate with, round by round")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--css", help="download: style rules added to the page before the press")
    ap.add_argument("--rest", type=float, default=40.0,
                    help="seconds after focusing when the idle window is measured (the dot rests after 20 s)")
    a = ap.parse_args()
    a.korvex = str(Path(a.korvex).resolve())
    if a.against:
        a.against = str(Path(a.against).resolve())
    if a.seconds is None:
        a.seconds = 10.0 if a.mode == "idle" else 20.0
    if a.mode == "idle" and not a.baseline:
        ap.error("idle needs --baseline")
    reexec_isolated()
    counter = RepaintCounter()
    (idle if a.mode == "idle" else rounds)(a, counter)


if __name__ == "__main__":
    main()
