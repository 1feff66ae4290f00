#!/usr/bin/env python3
"""Writes ui/public/favicon.ico: one 32x32 PNG image of the page icon
(ui/src/assets/corvane-icon.svg), drawn here so no image tool is needed.

Run from the checkout root: desktop/assets/tools/make_favicon.py
"""
import struct
import sys
import zlib
from pathlib import Path

SIZE = 32
SAMPLES = 8  # per axis, for smooth edges
SCALE = 64 / SIZE  # the icon's view box is 64 by 64
BACKGROUND = (0x0E, 0x10, 0x15)
SLASH = (0xD5, 0x85, 0xE0)
SLASH_POINTS = [(38, 12), (47, 12), (26, 52), (17, 52)]
RADIUS = 14


def in_rounded_square(x, y):
    cx = min(max(x, RADIUS), 64 - RADIUS)
    cy = min(max(y, RADIUS), 64 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def in_slash(x, y):
    inside = False
    n = len(SLASH_POINTS)
    for i in range(n):
        (x1, y1), (x2, y2) = SLASH_POINTS[i], SLASH_POINTS[(i + 1) % n]
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def pixel(px, py):
    square = slash = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) * SCALE
            y = (py + (sy + 0.5) / SAMPLES) * SCALE
            if in_rounded_square(x, y):
                square += 1
                slash += in_slash(x, y)
    total = SAMPLES * SAMPLES
    if square == 0:
        return (0, 0, 0, 0)
    colour = [
        round((b * (square - slash) + s * slash) / square) for b, s in zip(BACKGROUND, SLASH)
    ]
    return (*colour, round(255 * square / total))


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(image):
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "ui/public/favicon.ico")
    out.write_bytes(ico(png(SIZE, SIZE, rows)))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
