#!/usr/bin/env python3
"""Draws the application icon (a white downward arrow onto a tray, on a rounded blue square) at
every size the bundle needs: PNGs, icon.ico, icon.icns, and 32x32.rgba (raw pixels for the window)."""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent


def coverage(inside, x, y, n=4):
    """Fraction of the pixel (x, y) covered by the shape, by supersampling."""
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside(x + (i + 0.5) / n, y + (j + 0.5) / n):
                hits += 1
    return hits / (n * n)


def draw(size):
    s = float(size)
    r = 0.22 * s  # corner radius

    def square(px, py):
        cx = min(max(px, r), s - r)
        cy = min(max(py, r), s - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r

    def arrow(px, py):
        u, v = px / s, py / s
        shaft = 0.43 <= u <= 0.57 and 0.18 <= v <= 0.50
        head = 0.46 <= v <= 0.68 and abs(u - 0.5) <= (0.68 - v) * 1.1
        tray = 0.74 <= v <= 0.82 and 0.24 <= u <= 0.76
        return shaft or head or tray

    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            a = coverage(square, x, y)
            t = y / max(size - 1, 1)
            bg = (int(40 + 30 * t), int(110 - 40 * t), int(230 - 40 * t))
            w = coverage(arrow, x, y)
            rgb = tuple(int(bg[k] * (1 - w) + 255 * w) for k in range(3))
            row += bytes(rgb) + bytes([int(255 * a)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    sizes = {size: draw(size) for size in (32, 128, 256)}
    pngs = {size: png(size, rows) for size, rows in sizes.items()}
    (HERE / "32x32.png").write_bytes(pngs[32])
    (HERE / "128x128.png").write_bytes(pngs[128])
    (HERE / "128x128@2x.png").write_bytes(pngs[256])
    (HERE / "icon.ico").write_bytes(ico([(32, pngs[32]), (128, pngs[128]), (256, pngs[256])]))
    (HERE / "icon.icns").write_bytes(icns([(b"ic07", pngs[128]), (b"ic08", pngs[256])]))
    (HERE / "32x32.rgba").write_bytes(b"".join(sizes[32]))


if __name__ == "__main__":
    main()
