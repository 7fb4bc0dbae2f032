#!/usr/bin/python3
"""Draws the small PNG images of the user interface (window icon, style-sheet images).

Run from this folder; writes icons/ and style/. Standard library only.
"""
import math
import os
import struct
import zlib

ORANGE = (0xEF, 0x69, 0x21, 255)
BLUE = (0x28, 0x31, 0x49, 255)
LIGHT = (0xDB, 0xED, 0xF3, 255)
GREY = (0x80, 0x80, 0x80, 255)
DARK_ORANGE = (0xDC, 0x5A, 0x14, 255)
CLEAR = (0, 0, 0, 0)


def write_png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            raw.extend(pixel(x, y))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def application(x, y):
    # An orange ring around a light dot on the dark blue ground.
    cx = cy = 31.5
    r = math.hypot(x - cx, y - cy)
    if r > 31:
        return CLEAR
    if 18 <= r <= 26:
        return ORANGE
    if r < 8:
        return LIGHT
    return BLUE


def check_mark(colour):
    def pixel(x, y):
        # Two strokes: down-right from (2,6) to (5,9), up-right from (5,9) to (11,3).
        def near(ax, ay, bx, by):
            t = max(0.0, min(1.0, ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) /
                             ((bx - ax) ** 2 + (by - ay) ** 2)))
            return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) < 1.2
        return colour if near(2, 6, 5, 9) or near(5, 9, 11, 3) else CLEAR
    return pixel


def arrow(direction, colour):
    def pixel(x, y):
        # A filled triangle in a 10 x 10 box pointing in the given direction.
        u, v = {"down": (x, y), "up": (x, 9 - y), "right": (y, x), "left": (y, 9 - x)}[direction]
        return colour if 2 <= v <= 6 and abs(u - 4.5) <= (6 - v) + 0.5 else CLEAR
    return pixel


write_png("UI/icons/application.png", 64, 64, application)
write_png("style/checked.png", 13, 13, check_mark(ORANGE))
write_png("style/checked_disabled.png", 13, 13, check_mark(GREY))
write_png("style/down.png", 10, 10, arrow("down", BLUE))
for d in ("up", "down", "left", "right"):
    write_png(f"style/arrow_{d}.png", 10, 10, arrow(d, LIGHT))
    write_png(f"style/arrow_{d}_disabled.png", 10, 10, arrow(d, GREY))
    write_png(f"style/arrow_{d}_pressed.png", 10, 10, arrow(d, DARK_ORANGE))
