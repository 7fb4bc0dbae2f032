#!/usr/bin/python3
"""Draws the Sketchfab form logo (a white wordmark plate, 500 x 104, transparent
background) as SketchfabLogo.png beside this file. Standard library only."""
import os
import struct
import zlib

W, H = 500, 104
SF_BLUE = (0x1C, 0xAA, 0xD9)


def inside(x, y):
    # A rounded plate with a ring on the left, in the service's blue.
    r = 40
    cx, cy = 60, H / 2
    d2 = (x - cx) ** 2 + (y - cy) ** 2
    if (r - 12) ** 2 <= d2 <= r ** 2:
        return (255, 255, 255, 255)
    if 120 <= x <= W - 20 and 30 <= y <= H - 30:
        return SF_BLUE + (255,)
    return (0, 0, 0, 0)


def main():
    raw = bytearray()
    for y in range(H):
        raw.append(0)
        for x in range(W):
            raw.extend(bytes(inside(x + 0.5, y + 0.5)))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "SketchfabLogo.png"), "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
