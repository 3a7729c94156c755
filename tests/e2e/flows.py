"""What the flow tests share: small media on 127.0.0.1, YouTube-looking links that lead there, and
the application started with its tools pointed at the system's yt-dlp and ffmpeg.

    with Flow() as f:                 # media server, wrapper, config.json, the app, a download folder
        f.paste(f.link("quick"))
        ...
"""
import fcntl
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from kxdriver import KorvexApp, complete_lines, wait_for, write_whole

HERE = Path(__file__).resolve().parent
OUT = Path(os.environ.get("KX_E2E_OUT", "e2e-out")).resolve()
SUPPORT = HERE.parent / "support"
MEDIA_VERSION = "5"

# Page links the tests paste; each leads to a page of the media folder.
PAGES = {
    "quick": "page.html",      # HLS with 240p/360p video and an audio rendition: the merge path
    "second": "second.html",   # the same media under another title (the queue)
    "gated": "gated.html",     # one 240p MP4 whose second half waits for the gate "g"
    "plain": "big.mp4",        # a plain link to a video file: yt-dlp knows no height
    "two": "two.html",         # a page with two videos, the second one's second half waiting for the gate "t"
    "throttled": "throttled.html",  # the gated MP4 sent evenly over about THROTTLED_SECONDS
    "webm": "clip.webm",       # a plain link to a WebM file: no height, no codec
    "m4a": "song.m4a",         # a plain link to an audio file: yt-dlp says it holds no picture
    "tall": "tall.html",       # streams named 480p to 2160p under a long title: the tallest card
}
TITLES = {"quick": "Тестовое видео", "second": "Второе видео", "gated": "Длинное видео",
          "throttled": "Медленное видео",
          "tall": "Очень длинное название видео, которое не помещается в одну строку карточки и занимает "
                  "несколько строк, как у настоящих роликов с длинными названиями"}
THROTTLED_SECONDS = 10


def _ffmpeg(args, cwd):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"] + args, cwd=cwd, check=True)


def _page(title, content):
    ld = {"@context": "https://schema.org", "@type": "VideoObject", "name": title, "description": "e2e",
          "thumbnailUrl": "{{BASE}}/thumb.jpg", "uploadDate": "2024-05-06", "duration": "PT4S",
          "contentUrl": "{{BASE}}/" + content, "author": {"@type": "Person", "name": "Автор Тестов"}}
    return ('<!DOCTYPE html><html><head><title>x</title><script type="application/ld+json">'
            + json.dumps(ld, ensure_ascii=False) + "</script></head><body></body></html>\n")


def _make_media(root):
    hls = root / "hls"
    hls.mkdir(parents=True)
    _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=160x90:rate=1:duration=1", "-frames:v", "1", "thumb.jpg"], root)
    for name, size in (("v240", "426x240"), ("v360", "640x360")):
        _ffmpeg(["-f", "lavfi", "-i", f"testsrc=size={size}:rate=25:duration=4", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p", "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-an",
                 "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename",
                 f"{name}_%d.ts", f"{name}.m3u8"], hls)
    _ffmpeg(["-f", "lavfi", "-i", "sine=frequency=440:duration=4", "-c:a", "aac", "-b:a", "64k", "-vn", "-f", "hls",
             "-hls_time", "2", "-hls_playlist_type", "vod", "-hls_segment_filename", "a_%d.ts", "audio.m3u8"], hls)
    (hls / "master.m3u8").write_text(
        "#EXTM3U\n#EXT-X-VERSION:3\n"
        '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,'
        'URI="audio.m3u8"\n'
        '#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=426x240,CODECS="avc1.42c015,mp4a.40.2",AUDIO="aud"\n'
        "v240.m3u8\n"
        '#EXT-X-STREAM-INF:BANDWIDTH=600000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2",AUDIO="aud"\n'
        "v360.m3u8\n")
    # Big enough that its first half is a clear, stable percentage while the gate holds the rest.
    _ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-f", "lavfi", "-i",
             "sine=frequency=330:duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M", "-pix_fmt",
             "yuv420p", "-c:a", "aac", "-shortest", "big.mp4"], root)
    (root / "page.html").write_text(_page(TITLES["quick"], "hls/master.m3u8"), encoding="utf-8")
    (root / "second.html").write_text(_page(TITLES["second"], "hls/master.m3u8"), encoding="utf-8")
    # A one-file DASH manifest: yt-dlp learns the height (a bare .mp4 link has none) and still fetches
    # the file in one request, so a resume asks for a Range.
    (root / "big.mpd").write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT4S" minBufferTime="PT2S"'
        ' profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"><Period><AdaptationSet mimeType="video/mp4">'
        '<Representation id="240p" codecs="avc1.64000d,mp4a.40.2" width="320" height="240" bandwidth="1100000">'
        "<BaseURL>gate/g/big.mp4</BaseURL></Representation></AdaptationSet></Period></MPD>\n")
    (root / "gated.html").write_text(_page(TITLES["gated"], "big.mpd"), encoding="utf-8")
    (root / "two.html").write_text(
        "<!DOCTYPE html><html><head><title>Два видео</title></head><body>\n"
        '<video src="{{BASE}}/big.mp4"></video>\n<video src="{{BASE}}/gate/t/big.mp4"></video>\n</body></html>\n',
        encoding="utf-8")
    rate = (root / "big.mp4").stat().st_size // THROTTLED_SECONDS
    (root / "throttled.mpd").write_text((root / "big.mpd").read_text().replace("gate/g/", f"slow/{rate}/"))
    (root / "throttled.html").write_text(_page(TITLES["throttled"], "throttled.mpd"), encoding="utf-8")
    _ffmpeg(["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
             "sine=frequency=550:duration=2", "-c:v", "libvpx", "-b:v", "200k", "-c:a", "libopus", "-shortest",
             "clip.webm"], root)
    _ffmpeg(["-f", "lavfi", "-i", "sine=frequency=660:duration=2", "-c:a", "aac", "-b:a", "64k", "song.m4a"], root)
    # Four heights named by the master playlist (the streams behind them are the small ones).
    (hls / "tall.m3u8").write_text(
        "#EXTM3U\n#EXT-X-VERSION:3\n"
        '#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID="aud",NAME="English",LANGUAGE="en",DEFAULT=YES,AUTOSELECT=YES,'
        'URI="audio.m3u8"\n' + "".join(
            f'#EXT-X-STREAM-INF:BANDWIDTH={bw},RESOLUTION={res},CODECS="avc1.42c01e,mp4a.40.2",AUDIO="aud"\n'
            f"{stream}.m3u8\n"
            for bw, res, stream in ((300000, "854x480", "v240"), (400000, "1280x720", "v240"),
                                    (500000, "1920x1080", "v360"), (600000, "3840x2160", "v360"))))
    (root / "tall.html").write_text(_page(TITLES["tall"], "hls/tall.m3u8"), encoding="utf-8")


def media_root():
    """The media folder, made once under a lock and shared by the test processes that run at once."""
    root = OUT / "media"
    OUT.mkdir(parents=True, exist_ok=True)
    with open(OUT / "media.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        ready = root / ".ready"
        if not (ready.exists() and ready.read_text() == MEDIA_VERSION):
            shutil.rmtree(root, ignore_errors=True)
            _make_media(root)
            ready.write_text(MEDIA_VERSION)
    return root


# A link whose metadata fetch waits for a gate before its page comes (see hold_fetches).
HELD = "https://www.youtube.com/watch?v=kxheld_____"


class MediaServer:
    """tests/support/media_server.py on its own port, with a request log and a gate folder."""

    def __init__(self, work):
        self.log = work / "media-requests.log"
        self.gates = work / "gates"
        self.gates.mkdir()
        self.proc = subprocess.Popen([sys.executable, str(SUPPORT / "media_server.py"), str(media_root()),
                                      "--log", str(self.log), "--gate-dir", str(self.gates)],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def open_gate(self, token="g"):
        (self.gates / token).touch()

    def requests(self):
        return complete_lines(self.log)

    def sending_seconds(self):
        """From the first to the last byte of the throttled bodies the server sent, in seconds."""
        spans = [(float(r.split()[2]), float(r.split()[3])) for r in self.requests() if r.startswith("SENT ")]
        return max(b for _, b in spans) - min(a for a, _ in spans) if spans else 0.0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


class Flow:
    """One user's session: their data folder, download folder, tools and the running application."""

    def __init__(self, extra_env=None, config=None, binary=None):
        self.work = Path(tempfile.mkdtemp(prefix="kx-flow-"))
        self.downloads = self.work / "Загрузки"
        self.downloads.mkdir()
        self.media = MediaServer(self.work)
        self.links = {name: f"https://www.youtube.com/watch?v=kx{name:_<9}" for name in PAGES}
        self.map_file = self.work / "links.json"
        self.map_file.write_text(json.dumps({self.links[n]: self.media.url(p) for n, p in PAGES.items()}))
        self.yt_dlp = self.work / "yt-dlp"
        self.yt_dlp.write_text(f'#!/bin/sh\nexec "{sys.executable}" "{HERE / "yt_dlp_map.py"}" "{self.map_file}" "$@"\n')
        self.yt_dlp.chmod(0o755)
        self.data_home = self.work / "data"
        self.app_data = self.data_home / "com.korvex.app"
        self.app_data.mkdir(parents=True)
        # No start-up yt-dlp update: nothing is tried against GitHub.
        cfg = {"custom_yt_dlp_path": str(self.yt_dlp), "custom_ffmpeg_path": shutil.which("ffmpeg"),
               "disable_auto_update": True}
        cfg.update(config or {})
        (self.app_data / "config.json").write_text(json.dumps(cfg, indent=2))
        self.extra_env = extra_env or {}
        self.binary = binary
        self.app = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, seed=None):
        """Starts the application; `seed` puts local-storage items in place first. By default the
        download folder is the one of an earlier download and the application-update check is
        not due, as for someone who used the app an hour ago."""
        self.app = KorvexApp(self.binary, data_home=self.data_home, extra_env=self.extra_env)
        self.app.start()
        if seed is None:
            seed = {"kx-last-dir": str(self.downloads),
                    "lumok-app-update-last-attempt": str(int(time.time() * 1000) - 3_600_000)}
        if seed:
            self.app.seed_storage(seed)
        return self.app

    def stop_app(self):
        if self.app:
            self.app.stop()
            self.app = None

    def close(self):
        self.stop_app()
        self.media.stop()
        if not os.environ.get("KX_E2E_KEEP"):
            shutil.rmtree(self.work, ignore_errors=True)

    def link(self, name):
        return self.links[name]

    # --- what the user does and sees
    def paste(self, link):
        """Types the link into the bar and presses «Найти»."""
        self.app.type_into("input.url-input", link)
        self.app.press("Найти")

    def start_held_download(self):
        """Downloads the gated link from its card and waits until its first half is in (the rest
        waits for the gate): a download that is surely under way."""
        self.paste(self.link("gated"))
        self.wait_card(TITLES["gated"])
        self.app.press("Скачать")
        self.app.wait_for(lambda: re.fullmatch(r"([2-9]\d|100)%", self.card_pill() or ""), timeout=30,
                          what="half of the file")

    def wait_card(self, title, timeout=30):
        return self.app.wait_for(lambda: self.app.text_of(".video-title") == title, timeout=timeout,
                                 what=f"the video card of «{title}»")

    def wait_status(self, word, timeout=40):
        """Waits until the download card's pill reads `word`."""
        return self.app.wait_for(lambda: self.card_pill() == word, timeout=timeout, what=f"the card to read «{word}»")

    def card_pill(self):
        return self.app.text_of(".download-card .pill-status")

    def map_link(self, link, path):
        """From now on yt-dlp finds `link` at `path` of the media server."""
        links = json.loads(self.map_file.read_text())
        links[link] = self.media.url(path)
        # yt-dlp's stand-in may be reading it right now.
        write_whole(self.map_file, json.dumps(links))

    def hold_fetches(self, gate="h"):
        """The HELD link's metadata fetch waits for the gate."""
        self.map_link(HELD, f"hold/{gate}/second.html")

    def fetch_held(self, gate="h"):
        """Waits until the HELD link's fetch has reached the media server: it runs and waits for the gate."""
        self.app.wait_for(lambda: any(f"/hold/{gate}/second.html" in r for r in self.media.requests()), timeout=30,
                          what="the held fetch under way")

    def seed_queue(self, *urls):
        """Starts the page again with these links left in the queue by an earlier run."""
        items = [{"id": f"{1700000000000 + i}-q{i}", "url": u, "addedAt": 1700000000000 + i} for i, u in enumerate(urls)]
        self.app.seed_storage({"kx-last-dir": str(self.downloads), "kx-queue-v1": json.dumps(items)})

    def seed_resumable(self, *names):
        """resumable.json as an earlier run that was closed mid-download leaves it (before start())."""
        jobs = [{"id": f"job-{n}", "url": self.link(n), "format_id": "bv*+ba/b", "output_dir": str(self.downloads),
                 "is_audio_only": False, "download_playlist": False, "subtitles_langs": "", "title": TITLES[n],
                 "last_destination": None, "destinations": [], "created_at": 1700000000} for n in names]
        (self.app_data / "resumable.json").write_text(json.dumps(jobs))

    def alerts(self):
        """The texts of the error banners on the page."""
        return self.app.run("return [...document.querySelectorAll('[role=alert]')].map(e => e.innerText)")

    def queue_rows(self):
        return self.app.run("return [...document.querySelectorAll('.queue-panel .queue-url')].map(e => e.textContent)")

    def files(self):
        return sorted(p.name for p in self.downloads.iterdir())

    def resumable(self):
        p = self.app_data / "resumable.json"
        return json.loads(p.read_text()) if p.exists() else []

    def history(self):
        return json.loads(self.app.local_storage("kx-history") or "[]")

    def shoot(self, name):
        """Screenshots of the window as it is, at 1024 × 720 and 880 px wide; back to 1024 after."""
        for width in (1024, 880):
            self.app.wd.set_window_rect(width, 720)
            wait_for(lambda: self.app.run("return window.innerWidth") == width, what=f"the window at {width} px")
            self.app.run("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
            self.app.screenshot(OUT / "screens" / f"{name}-{width}.png")
        self.app.wd.set_window_rect(1024, 720)
        wait_for(lambda: self.app.run("return window.innerWidth") == 1024, what="the window at 1024 px")
