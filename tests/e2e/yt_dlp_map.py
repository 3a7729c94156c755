#!/usr/bin/env python3
"""Stands in front of the system's yt-dlp for the end-to-end tests: yt_dlp_map.py MAP ARGS...

The page takes only links of the four sites, so the tests paste YouTube-looking links. MAP is a JSON
object from such a link to a page on 127.0.0.1; the link after "--" is swapped for its page and the
real yt-dlp replaces this process (exec), so the process the application watches and kills is yt-dlp.
Every other argument reaches Debian's yt-dlp 2023.03.04 unchanged.
Every start appends its arguments to MAP.calls.jsonl.
"""
import json
import os
import sys

YT_DLP = os.environ.get("KX_E2E_YT_DLP", "/usr/bin/yt-dlp")


def main():
    map_path, args = sys.argv[1], sys.argv[2:]
    with open(map_path, encoding="utf-8") as f:
        links = json.load(f)
    out, after_dashes = [], False
    for a in args:
        if after_dashes:
            out.append(links.get(a, a))
        else:
            after_dashes = a == "--"
            out.append(a)
    with open(map_path + ".calls.jsonl", "a", encoding="utf-8") as f:
        f.write(json.dumps(args) + "\n")
    os.execv(YT_DLP, [YT_DLP] + out)


if __name__ == "__main__":
    main()
