"""Start-up that cannot go on: the shipped program writes why to standard error and exits with code
101, leaving the user's files as they were."""
import os
import socket
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from kxdriver import KorvexApp



class StartupFailure(unittest.TestCase):
    def start(self, data_home, **env):
        """Runs the shipped program to its end; its exit code and standard error."""
        e = dict(os.environ, XDG_DATA_HOME=str(data_home), NO_AT_BRIDGE="1")
        e.update(env)
        p = subprocess.run([os.environ["KX_SHIPPED_BIN"]], env=e, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stderr

    def test_exit_code_101_with_its_text(self):
        with tempfile.TemporaryDirectory() as d:
            home = Path(d)
            # The data folder is a file: the log folder inside it cannot be made.
            (home / "com.korvex.app").write_text("not a folder\n")
            rows = [
                ("the data folder is a file", {}, "error while running the application: Not a directory"),
                ("no display", {"DISPLAY": "", "WAYLAND_DISPLAY": ""},
                 "error while running the application: cannot open the display"),
            ]
            for name, env, text in rows:
                with self.subTest(name):
                    code, err = self.start(home, **env)
                    self.assertEqual(code, 101, err)
                    self.assertIn(text, err)
                    self.assertEqual((home / "com.korvex.app").read_text(), "not a folder\n")


class ShippedServices(unittest.TestCase):
    """The shipped program asks the build's addresses, whatever its environment names."""

    def test_the_environment_does_not_redirect_the_updaters(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        port = listener.getsockname()[1]
        accepted = []

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                accepted.append(conn)

        threading.Thread(target=accept, daemon=True).start()
        env = {"KX_RELEASE_ENDPOINT": f"https://127.0.0.1:{port}/latest.json",
               "KX_GITHUB_API": f"https://127.0.0.1:{port}", "KX_CA_BUNDLE": "/nonexistent.pem"}
        try:
            with KorvexApp(binary=os.environ["KX_SHIPPED_BIN"], extra_env=env) as app:
                for cmd, args in (("check_app_update", {}), ("check_yt_dlp_update", {"sidecarVersion": "2023.03.04"})):
                    reply = app.invoke(cmd, args, timeout=120)
                    self.assertIn("err", reply, f"{cmd} reached a server: {reply}")
        finally:
            listener.close()
        self.assertEqual(accepted, [], "the program connected to the address the environment named")


if __name__ == "__main__":
    unittest.main()
