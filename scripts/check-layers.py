#!/usr/bin/env python3
"""Checks that includes in src/ point down the layers only and that no two modules include each other.

Layers, from the ground up: common (pure code: results, text, JSON), platform (everything that
knows the operating system), app (the ground: handle, runtime, logger), the subsystems, commands,
shell, and the two main files. A module is a header with its source files (platform/linux/x.cpp and
platform/windows/x.cpp belong to platform/x.h); modules of one layer may include each other's
headers as long as no cycle forms, between the modules and between their folders: two subsystems
that include each other are one piece in two folders.

An argument names another source folder to check (the tests use one).
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
LAYERS = {
    "common": 0,
    "platform": 1,
    "app": 2,
    "config": 3, "downloader": 3, "resumable": 3, "updater": 3, "app_updater": 3, "net": 3,
    "commands": 4,
    "shell": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel: pathlib.PurePosixPath) -> int:
    if len(rel.parts) == 1:
        return 6  # main.cpp, main_headless.cpp
    if rel.parts[0] not in LAYERS:
        raise SystemExit(f"check-layers: {rel}: folder {rel.parts[0]!r} has no layer; add it to LAYERS")
    return LAYERS[rel.parts[0]]


def module_of(rel: pathlib.PurePosixPath) -> str:
    parts = [p for p in rel.with_suffix("").parts if p not in ("linux", "windows")]
    return "/".join(parts)


def main() -> int:
    problems = []
    edges: dict[str, set[str]] = {}
    for path in sorted(ROOT.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = pathlib.PurePosixPath(path.relative_to(ROOT).as_posix())
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not (ROOT / target).exists():
                continue  # a generated or embedded file
            trel = pathlib.PurePosixPath(target)
            if layer_of(trel) > layer_of(rel):
                problems.append(f"{rel} includes {target}, a layer above it")
            a, b = module_of(rel), module_of(trel)
            if a != b:
                edges.setdefault(a, set()).add(b)

    def cycles(graph: dict[str, set[str]], what: str) -> None:
        state: dict[str, int] = {}
        stack: list[str] = []

        def visit(node: str) -> None:
            state[node] = 1
            stack.append(node)
            for nxt in sorted(graph.get(node, ())):
                if state.get(nxt) == 1:
                    problems.append(f"{what} cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
                elif nxt not in state:
                    visit(nxt)
            stack.pop()
            state[node] = 2

        for node in sorted(graph):
            if node not in state:
                visit(node)

    # Cycles between modules (a source including a header whose source includes ours, and longer),
    # then between the folders that hold them.
    cycles(edges, "include")
    folders: dict[str, set[str]] = {}
    for a, targets in edges.items():
        for b in targets:
            fa, fb = a.split("/")[0], b.split("/")[0]
            if fa != fb and "/" in a and "/" in b:
                folders.setdefault(fa, set()).add(fb)
    cycles(folders, "folder")

    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)")
        return 1
    print("check-layers: includes point down only, no cycles between modules or folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
