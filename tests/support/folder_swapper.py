#!/usr/bin/env python3
"""Another local user racing the application: swaps a folder for a link to another folder and back,
as fast as it can, until it is killed.

Usage: folder_swapper.py FOLDER TARGET COUNT_FILE
Prints "ready" as its first line; COUNT_FILE holds how many times the link stood in the folder's place
(written every 20 swaps).
"""
import os
import sys


def main():
    folder, target, count_file = sys.argv[1:4]
    aside = folder + ".aside"
    print("ready", flush=True)
    swaps = 0
    while True:
        try:
            os.rename(folder, aside)
            os.symlink(target, folder)
            swaps += 1
            if swaps % 20 == 0:
                # Written aside and renamed over, so a kill never leaves the count empty.
                with open(count_file + ".tmp", "w") as f:
                    f.write(str(swaps))
                os.replace(count_file + ".tmp", count_file)
            os.unlink(folder)
            os.rename(aside, folder)
        except OSError:
            pass


if __name__ == "__main__":
    main()
