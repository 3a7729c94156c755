"""An application update from a signed release manifest on 127.0.0.1, taken from the update card."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from flows import SUPPORT, Flow
from kxdriver import complete_lines, wait_for, write_whole

NOTES = "Исправлена пауза\nБыстрее старт"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class ReleaseChannel:
    """A throw-away CA and minisign key pair, a signed installer and the manifest on an HTTPS server."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="kx-release-"))
        d = self.dir
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=kx e2e CA", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=d)
        (d / "server.ext").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=d)
        subprocess.run(["minisign", "-G", "-W", "-p", "kx.pub", "-s", "kx.key"], cwd=d, check=True,
                       capture_output=True)
        # The "installer" leaves a mark with its arguments, whole under its name at once; padded so the
        # download comes in several pieces.
        self.marker = d / "installed.txt"
        (d / "korvex-0.2.0.sh").write_text(f'#!/bin/sh\necho "$@" > "{self.marker}.part" && mv "{self.marker}.part" '
                                           f'"{self.marker}"\n' + "#" * 200_000 + "\n")
        subprocess.run(["minisign", "-S", "-s", "kx.key", "-m", "korvex-0.2.0.sh"], cwd=d, check=True,
                       capture_output=True)
        self.server = subprocess.Popen([sys.executable, str(SUPPORT / "release_server.py"), "--routes", "routes.json",
                                        "--log", "requests.log", "--cert", "server.pem", "--key", "server.key"],
                                       cwd=d, stdout=subprocess.PIPE, text=True)
        write_whole(d / "routes.json", "{}")
        self.port = int(self.server.stdout.readline().split()[1])
        base = f"https://127.0.0.1:{self.port}"
        manifest = {"version": "0.2.0", "notes": NOTES, "pub_date": "2024-05-06T10:00:00Z",
                    "platforms": {"linux-x86_64": {
                        "url": base + "/korvex-0.2.0.sh",
                        "signature": base64.b64encode((d / "korvex-0.2.0.sh.minisig").read_bytes()).decode()}}}
        write_whole(d / "routes.json", json.dumps({
            "/manifest.json": {"body": json.dumps(manifest), "headers": {"Content-Type": "application/json"}},
            "/korvex-0.2.0.sh": {"body_file": str(d / "korvex-0.2.0.sh"), "chunk": 16384, "delay_ms": 20},
        }))
        self.env = {"KX_RELEASE_ENDPOINT": base + "/manifest.json",
                    "KX_UPDATER_PUBKEY": base64.b64encode((d / "kx.pub").read_bytes()).decode(),
                    "KX_CA_BUNDLE": str(d / "ca.pem")}

    def close(self):
        self.server.terminate()
        self.server.wait(10)
        self.server.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class AppUpdateFlow(unittest.TestCase):
    def test_update_card_installs_the_signed_release(self):
        channel = ReleaseChannel()
        self.addCleanup(channel.close)
        # The driver reaps the application; a launcher in between keeps its exit code, written whole
        # before the file gets its name (the test reads it as soon as it is there).
        exit_file = channel.dir / "exit-code"
        launcher = channel.dir / "korvex"
        launcher.write_text(f'#!/bin/sh\n"{os.environ["KX_BIN"]}" "$@"\necho $? > "{exit_file}.part"\n'
                            f'mv "{exit_file}.part" "{exit_file}"\n')
        launcher.chmod(0o755)
        with Flow(extra_env=channel.env, binary=launcher) as f:
            app = f.app
            # No earlier check: the page asks by itself a few seconds after it starts.
            app.seed_storage({"lumok-app-update-last-attempt": "0"})
            card = app.wait_for(lambda: app.text_of(".update-card"), timeout=20, what="the update card")
            self.assertIn("Доступна версия 0.2.0", card)
            self.assertIn("Сейчас 0.1.0 · обновление устанавливается только после проверки подписи", card)
            self.assertIn("Что изменилось", card)
            f.shoot("update")

            app.record_events()
            app.press("Обновить", within=".update-card")
            # What the page heard of the install, read for as long as the page is there to ask.
            seen = []

            def ended():
                try:
                    seen[:] = app.seen_events()
                except Exception:  # noqa: BLE001 - the window is gone
                    pass
                return channel.marker.exists() and exit_file.exists()
            wait_for(ended, timeout=30, what="the installer to run and the application to end")
            stages = [e["payload"]["stage"] for e in seen if e["name"] == "app-update-progress"]
            order = ["downloading", "verifying", "verified", "installing"]
            self.assertEqual(stages[0], "downloading")
            self.assertEqual(stages, sorted(stages, key=order.index), stages)
            size = (channel.dir / "korvex-0.2.0.sh").stat().st_size
            self.assertEqual({e["payload"]["total"] for e in seen if e["payload"]["stage"] == "downloading"} - {None},
                             {size})

            self.assertEqual(channel.marker.read_text().strip(), "--passive")
            self.assertEqual(exit_file.read_text().strip(), "0")
            self.assertIn("Installing application update 0.1.0 -> 0.2.0", app.log_text())
            # The download went over the test CA's HTTPS, with the updater's own agent.
            requests = [json.loads(line) for line in complete_lines(channel.dir / "requests.log")]
            download = [r for r in requests if r["path"] == "/korvex-0.2.0.sh" and r["event"] == "start"]
            self.assertEqual(len(download), 1)
            self.assertNotIn("korvex/", download[0]["headers"].get("user-agent", ""))


if __name__ == "__main__":
    unittest.main()
