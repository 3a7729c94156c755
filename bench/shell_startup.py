#!/usr/bin/env python3
"""Start-up time (exec to the page's first paint) and idle memory (PSS summed over the process
tree: the program, its web and network processes) of korvex against the smallest GTK 3 +
WebKitGTK window that loads an empty page, run side by side, alternating, with fresh data folders.

    bench/shell_startup.py --korvex build-release/bin/korvex \
        --baseline build-release/bin/kx-webkit-baseline [--runs 7] [--idle 3]

Wraps itself in a network namespace with only loopback (as the end-to-end tests do) and a virtual
display when none is set, so the figures do not depend on the network.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path


def reexec_isolated():
    if os.environ.get("KX_BENCH_INNER"):
        return
    env = dict(os.environ, KX_BENCH_INNER="1")
    inner = ["sh", "-c", 'ip link set lo up 2>/dev/null; exec "$@"', "sh"]
    cmd = [sys.executable] + sys.argv
    if not env.get("DISPLAY"):
        cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24"] + cmd
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
        cmd = ["unshare", "-n"] + inner + cmd
    os.execvpe(cmd[0], cmd, env)


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state, parent, ...); raises OSError when gone."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def parent_of(pid):
    try:
        return int(stat_fields(pid)[1])
    except (OSError, IndexError, ValueError):
        return None


def children(pid):
    return [int(d.name) for d in Path("/proc").iterdir() if d.name.isdigit() and parent_of(d.name) == pid]


def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo.extend(children(p))
    return pids


def pss_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            for line in Path(f"/proc/{p}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()


def measure(binary, idle):
    data = tempfile.mkdtemp(prefix="kx-bench-")
    env = dict(os.environ, XDG_DATA_HOME=data, KX_REPORT_FIRST_PAINT="1", NO_AT_BRIDGE="1")
    painted = threading.Event()
    result = {}
    start = time.monotonic() * 1e3
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def read():
        for line in proc.stderr:
            if line.startswith("first-paint ") and "ms" not in result:
                result["ms"] = float(line.split()[1]) - start
                painted.set()

    threading.Thread(target=read, daemon=True).start()
    try:
        if not painted.wait(30):
            raise RuntimeError(f"{binary}: no first paint within 30 s")
        time.sleep(idle)  # let the page settle before the memory is read
        result["pss"] = pss_kib(proc.pid)
    finally:
        stop(proc)
        shutil.rmtree(data, ignore_errors=True)
    return result["ms"], result["pss"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--korvex", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=3.0)
    a = ap.parse_args()
    reexec_isolated()
    runs = {"korvex": [], "baseline": []}
    measure(a.baseline, 0.5)  # warm the file cache for both
    measure(a.korvex, 0.5)
    for _ in range(a.runs):
        for name, binary in (("baseline", a.baseline), ("korvex", a.korvex)):
            runs[name].append(measure(binary, a.idle))
    med = {n: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for n, v in runs.items()}
    for n, (ms, pss) in med.items():
        print(f"{n:9s} first paint {ms:7.1f} ms   idle PSS {pss / 1024:7.1f} MiB   (median of {a.runs})")
    print(f"ratio     start-up {med['korvex'][0] / med['baseline'][0]:.3f}   memory {med['korvex'][1] / med['baseline'][1]:.3f}")
    size = Path(a.korvex).stat().st_size
    print(f"korvex    {size / 1e6:.2f} MB ({size} bytes)")


if __name__ == "__main__":
    main()
