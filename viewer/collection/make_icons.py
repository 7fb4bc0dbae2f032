#!/usr/bin/python3
"""Draws the collection's two placeholder pictures (processing, no thumbnail). Standard library only."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "scripts"))
from png_writer import write_png  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))


def processing(x, y):
    # Orange diagonal stripes: work in progress.
    return (0xEF, 0x69, 0x21) if ((x + y) // 12) % 2 == 0 else (0x28, 0x31, 0x49)


def nothumbnail(x, y):
    # A grey cross on the dark ground.
    on_cross = abs(x - y * 4 // 3) < 3 or abs(x - (159 - y * 4 // 3)) < 3
    return (0x80, 0x80, 0x80) if on_cross else (0x28, 0x31, 0x49)


os.makedirs(os.path.join(HERE, "icons"), exist_ok=True)
write_png(os.path.join(HERE, "icons", "processing.png"), 160, 120, processing)
write_png(os.path.join(HERE, "icons", "nothumbnail.png"), 160, 120, nothumbnail)


def badge(colour, letter_rows):
    # A rounded square of one colour with a light letter drawn from a 5 x 5 pattern.
    def pixel(x, y):
        cx, cy = min(x, 31 - x), min(y, 31 - y)
        if cx + cy < 4:
            return (0, 0, 0, 0)
        gx, gy = (x - 6) // 4, (y - 6) // 4
        if 0 <= gx < 5 and 0 <= gy < 5 and letter_rows[gy][gx] == "#":
            return (0xF4, 0xF4, 0xF4, 0xFF)
        return colour + (0xFF,)
    return pixel


def turbo(x, y):
    # A lightning arrow on a translucent dark plate.
    on_bolt = abs((x - 10) - (43 - y) * 0.9) < 5 and 6 < y < 40
    return (0xFF, 0xD0, 0x20, 0xFF) if on_bolt else (0x10, 0x10, 0x10, 0x90)


def write_ico(path, size, pixel):
    # One 32-bit image in the ICO container (BMP form: bottom-up rows, then the AND mask).
    import struct
    rows = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = pixel(x, y)
            rows.extend((b, g, r, a))
    mask = bytes(((size + 31) // 32) * 4 * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(rows) + len(mask), 0, 0, 0, 0)
    image = header + bytes(rows) + mask
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16))
        f.write(image)


def search(x, y):
    d = ((x - 13) ** 2 + (y - 13) ** 2) ** 0.5
    ring = 7 <= d <= 10
    handle = x > 19 and y > 19 and abs(x - y) < 3 and x < 29
    return (0x60, 0x60, 0x60, 0xFF) if ring or handle else (0, 0, 0, 0)


def clear(x, y):
    cross = (abs(x - y) < 3 or abs(x - (31 - y)) < 3) and 6 < x < 26 and 6 < y < 26
    return (0x80, 0x30, 0x30, 0xFF) if cross else (0, 0, 0, 0)


P = ["###..", "#..#.", "###..", "#....", "#...."]
S = [".###.", "#....", ".##..", "...#.", "###.."]
write_png(os.path.join(HERE, "icons", "p3d.png"), 32, 32, badge((0x2A, 0x6E, 0xBB), P))
write_png(os.path.join(HERE, "icons", "sketchfab.png"), 32, 32, badge((0x1C, 0xAA, 0xD9), S))
write_png(os.path.join(HERE, "icons", "turbo.png"), 64, 44, turbo)
write_ico(os.path.join(HERE, "icons", "search.ico"), 32, search)
write_ico(os.path.join(HERE, "icons", "clear.ico"), 32, clear)
