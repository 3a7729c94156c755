"""The application as a Linux user gets it: the tools shipped beside the executable in the build
tree and in an install, the installed menu entry, icons and metadata, and a private data folder.
Run through run.sh (virtual display, loopback only)."""
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from kxdriver import KorvexApp

BUILD = Path(os.environ["KX_BUILD_DIR"])
APP_ID = "com.korvex.app"
PRODUCT = "Лумок - качает видео"


def packaged(tool):
    """The distribution's own tool, as the system's program search finds it."""
    found = shutil.which(tool, path="/usr/bin") or shutil.which(tool)
    assert found, f"{tool} is not installed"
    return Path(found).resolve()


def system_version():
    return subprocess.run([str(packaged("yt-dlp")), "--version"], capture_output=True, text=True,
                          check=True).stdout.strip()


def mode(p):
    return stat.S_IMODE(os.lstat(p).st_mode)


def assert_finds_shipped_tools(test, app, exe_dir):
    """With nothing chosen and no private copy, the tools beside the executable are the ones."""
    test.assertEqual(app.invoke("check_dependencies"),
                     {"ok": {"yt_dlp": True, "ffmpeg": True, "yt_dlp_path": str(exe_dir / "yt-dlp"),
                             "ffmpeg_path": str(exe_dir / "ffmpeg"), "yt_dlp_name": "yt-dlp",
                             "ffmpeg_name": "ffmpeg"}})
    # The shipped yt-dlp really runs.
    test.assertEqual(app.invoke("yt_dlp_version", timeout=60), {"ok": system_version()})


class BuildTree(unittest.TestCase):
    """`make run` starts build/bin/korvex: its tools stand beside it."""

    def test_tools_beside_the_executable_link_to_the_packaged_ones(self):
        exe_dir = Path(os.environ["KX_BIN"]).resolve().parent
        for tool in ("yt-dlp", "ffmpeg"):
            with self.subTest(tool=tool):
                self.assertTrue((exe_dir / tool).is_symlink())
                self.assertEqual((exe_dir / tool).resolve(), packaged(tool))

    def test_found_with_no_setting_and_discovery_keeps_its_order(self):
        exe_dir = Path(os.environ["KX_BIN"]).resolve().parent
        with KorvexApp() as app:
            assert_finds_shipped_tools(self, app, exe_dir)
            # The private copy comes before the shipped one ...
            private = app.data_dir / "bin" / "yt-dlp"
            private.write_text("#!/bin/sh\necho 2099.01.01\n")
            private.chmod(0o755)
            (app.data_dir / "bin" / "version.txt").write_text("2099.01.01\n")
            status = app.invoke("check_dependencies")["ok"]
            self.assertEqual((status["yt_dlp_path"], status["ffmpeg_path"]), (str(private), str(exe_dir / "ffmpeg")))
            # ... and the user's choice before both.
            with tempfile.TemporaryDirectory() as d:
                chosen = Path(d) / "my-yt-dlp"
                chosen.write_text("#!/bin/sh\n")
                chosen.chmod(0o755)
                config = {"custom_yt_dlp_path": str(chosen), "custom_ffmpeg_path": "", "disable_auto_update": True}
                self.assertEqual(app.invoke("set_runtime_config", {"config": config}), {"ok": None})
                status = app.invoke("check_dependencies")["ok"]
                self.assertEqual((status["yt_dlp_path"], status["ffmpeg_path"]), (str(chosen), str(exe_dir / "ffmpeg")))


class PrivateDataFolder(unittest.TestCase):
    def test_data_folder_and_what_is_stored_in_it_are_the_users_alone(self):
        with tempfile.TemporaryDirectory() as home:
            # A data folder an earlier version left readable by everyone.
            data = Path(home) / APP_ID
            data.mkdir(mode=0o755)
            os.chmod(data, 0o755)
            with KorvexApp(data_home=home) as app:
                app.wait_for(lambda: (data / "logs" / "korvex.log").exists(), what="the log")
                # The page's settings land in the web view's storage, inside the data folder.
                app.run("localStorage.setItem('kx-settings-v1', JSON.stringify({proxy: 'http://user:secret@127.0.0.1:9'}))")
                config = {"custom_yt_dlp_path": "", "custom_ffmpeg_path": "", "disable_auto_update": True}
                self.assertEqual(app.invoke("set_runtime_config", {"config": config}), {"ok": None})
                self.assertEqual(mode(data), 0o700)
                self.assertEqual(mode(data / "logs"), 0o700)
                self.assertEqual(mode(data / "config.json"), 0o600)
                self.assertTrue((data / "webview").is_dir())
            # A fresh start makes the folder private from the beginning.
            with tempfile.TemporaryDirectory() as fresh, KorvexApp(data_home=fresh) as app:
                app.wait_for(lambda: (app.data_dir / "logs" / "korvex.log").exists(), what="the log")
                self.assertEqual(mode(app.data_dir), 0o700)


def png_size(path):
    head = Path(path).read_bytes()[:24]
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return struct.unpack(">II", head[16:24])


class Installed(unittest.TestCase):
    """`cmake --install build --prefix P`, then the installed program as a user starts it."""

    @classmethod
    def setUpClass(cls):
        cls.prefix = Path(tempfile.mkdtemp(prefix="kx-install-"))
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(cls.prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        cls.app_dir = cls.prefix / "lib" / "korvex"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_executable_with_its_two_tools_beside_it(self):
        exe = self.app_dir / "korvex"
        self.assertTrue(exe.is_file() and os.access(exe, os.X_OK))
        for tool in ("yt-dlp", "ffmpeg"):
            with self.subTest(tool=tool):
                self.assertTrue((self.app_dir / tool).is_symlink())
                self.assertEqual((self.app_dir / tool).resolve(), packaged(tool))
        launcher = self.prefix / "bin" / "korvex"
        self.assertTrue(launcher.is_symlink())
        self.assertEqual(launcher.resolve(), exe.resolve())

    def test_desktop_entry_is_valid_and_starts_the_installed_program(self):
        entry = self.prefix / "share" / "applications" / f"{APP_ID}.desktop"
        check = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertNotIn("error", check.stdout + check.stderr)
        lines = dict(line.split("=", 1) for line in entry.read_text(encoding="utf-8").splitlines() if "=" in line)
        self.assertEqual(lines["Name"], PRODUCT)
        self.assertEqual(lines["Exec"], f'"{self.app_dir / "korvex"}"')
        self.assertEqual(lines["Icon"], APP_ID)

    def test_hicolor_icons_from_the_icon_folder(self):
        for size in (32, 128, 256):
            with self.subTest(size=size):
                icon = self.prefix / "share" / "icons" / "hicolor" / f"{size}x{size}" / "apps" / f"{APP_ID}.png"
                self.assertEqual(png_size(icon), (size, size))

    def test_appstream_metainfo_is_valid_and_names_the_entry(self):
        info = self.prefix / "share" / "metainfo" / f"{APP_ID}.metainfo.xml"
        check = subprocess.run(["appstreamcli", "validate", "--no-net", str(info)], capture_output=True, text=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        text = info.read_text(encoding="utf-8")
        self.assertIn(f"<id>{APP_ID}</id>", text)
        self.assertIn(f'<launchable type="desktop-id">{APP_ID}.desktop</launchable>', text)

    def test_installed_program_finds_its_tools(self):
        with KorvexApp(binary=self.prefix / "bin" / "korvex") as app:
            self.assertEqual(app.run("return document.title"), PRODUCT)
            assert_finds_shipped_tools(self, app, self.app_dir)


if __name__ == "__main__":
    unittest.main()
