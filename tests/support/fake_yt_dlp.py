#!/usr/bin/env python3
"""A scripted stand-in for yt-dlp, for what a local server cannot make the real one do.

Usage: fake_yt_dlp.py SCENARIO ARGS...   (the test writes a wrapper that the settings point at)

SCENARIO is a JSON file {"runs": [[STEP, ...], ...]}: the Nth start of the program plays run N
(the last run again once they are used up). Every start appends one line to SCENARIO.calls.jsonl:
{"argv": [...], "pid": N, "env": {"PYTHONIOENCODING": ..., "PYTHONUTF8": ...}, "cwd": FOLDER}.

Steps, played in order:
  {"out": TEXT} / {"err": TEXT}    write TEXT (UTF-8) to stdout / stderr and flush
  {"out_bytes": TEXT} / {"err_bytes": TEXT}
                                   write TEXT encoded as Latin-1: each character one byte (invalid UTF-8)
  {"repeat": TEXT, "times": N, "to": "out"|"err"}
                                   write TEXT (UTF-8) N times to stdout (the default) or stderr, in
                                   pieces of about a megabyte, and flush
  {"sleep": SECONDS}
  {"child": true}                  start a grandchild that sleeps for ten minutes (a stand-in for
                                   ffmpeg; its command line carries the scenario path) and record its
                                   pid in SCENARIO.children
  {"touch": PATH}                  create an empty file (tells the test how far the run got)
  {"wait_file": PATH}              wait until PATH exists
  {"close": true}                  close stdout and stderr (the program goes on without them)
  {"signal": N}                    end by signal N (no exit code)
  {"exit": CODE}                   end now with CODE (the default end is code 0)
In every text and path, "{kx_tag}" stands for the file tag that the output template ("-o") carries,
as the real program would put it into the names it writes, and "{kx_mark}" for the run's marker
that begins the progress template, as the real program prints it before its progress and prints.
"""
import json
import os
import re
import subprocess
import sys
import time


def main():
    scenario_path = sys.argv[1]
    argv = sys.argv[2:]
    with open(scenario_path, encoding="utf-8") as f:
        runs = json.load(f)["runs"]
    calls_path = scenario_path + ".calls.jsonl"
    try:
        with open(calls_path, encoding="utf-8") as f:
            index = sum(1 for _ in f)
    except FileNotFoundError:
        index = 0
    with open(calls_path, "a", encoding="utf-8") as f:
        env = {k: os.environ.get(k) for k in ("PYTHONIOENCODING", "PYTHONUTF8")}
        f.write(json.dumps({"argv": argv, "pid": os.getpid(), "env": env, "cwd": os.getcwd()}) + "\n")
    steps = runs[min(index, len(runs) - 1)] if runs else []
    template = argv[argv.index("-o") + 1] if "-o" in argv[:-1] else ""
    tag = re.search(r"\.(kx-[0-9a-f]{8})[./\\]", template)
    tag = tag.group(1) if tag else ""
    progress = argv[argv.index("--progress-template") + 1] if "--progress-template" in argv[:-1] else ""
    mark = re.match(r"download:(\[kx[0-9a-f]+\])", progress)
    mark = mark.group(1) if mark else ""
    steps = [{k: v.replace("{kx_tag}", tag).replace("{kx_mark}", mark) if isinstance(v, str) else v
              for k, v in step.items()} for step in steps]
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    for step in steps:
        if "out" in step:
            out.write(step["out"].encode("utf-8"))
            out.flush()
        elif "err" in step:
            err.write(step["err"].encode("utf-8"))
            err.flush()
        elif "out_bytes" in step:
            out.write(step["out_bytes"].encode("latin-1"))
            out.flush()
        elif "err_bytes" in step:
            err.write(step["err_bytes"].encode("latin-1"))
            err.flush()
        elif "repeat" in step:
            stream = err if step.get("to") == "err" else out
            block = step["repeat"].encode("utf-8")
            times = step["times"]
            per = max(1, (1 << 20) // max(1, len(block)))
            piece = block * per
            while times >= per:
                stream.write(piece)
                times -= per
            stream.write(block * times)
            stream.flush()
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "child" in step:
            child = subprocess.Popen(
                [sys.executable, "-c", "import time; time.sleep(600)", "kx-fake-ffmpeg", scenario_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with open(scenario_path + ".children", "a") as f:
                f.write("%d\n" % child.pid)
        elif "touch" in step:
            open(step["touch"], "a").close()
        elif "wait_file" in step:
            while not os.path.exists(step["wait_file"]):
                time.sleep(0.02)
        elif "close" in step:
            out.flush()
            err.flush()
            os.close(1)
            os.close(2)
        elif "signal" in step:
            os.kill(os.getpid(), step["signal"])
            time.sleep(10)
        elif "exit" in step:
            flush_quietly(out, err)
            os._exit(step["exit"])
    flush_quietly(out, err)
    os._exit(0)


def flush_quietly(*streams):
    for s in streams:
        try:
            s.flush()
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    main()
