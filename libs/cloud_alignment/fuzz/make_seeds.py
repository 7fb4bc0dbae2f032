#!/usr/bin/env python3
"""Seed corpora of the triangulation and interpolation fuzz targets: make_seeds.py <target> <folder>.

Layout (PointSets.h): mode, scale exponent + 40, then three values per point."""
import math
import os
import random
import struct
import sys


def grid8(points, exponent=40):
    out = bytes([0, exponent])
    for p in points:
        out += struct.pack("<3b", *p)
    return out


def grid16(points, exponent=40):
    out = bytes([1, exponent])
    for p in points:
        out += struct.pack("<3h", *p)
    return out


def raw(points):
    out = bytes([2, 0])
    for p in points:
        out += struct.pack("<3d", *p)
    return out


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    rnd = random.Random(7)
    square = [(x, y, x * y) for x in range(-3, 4) for y in range(-3, 4)]
    circle = [(round(100 * math.cos(a)), round(100 * math.sin(a)), i) for i, a in
              enumerate(k * math.pi / 8 for k in range(16))]
    seeds = {
        "square_grid": grid8(square),
        "co_circular": grid8([(1, 0, 1), (0, 1, 2), (-1, 0, 3), (0, -1, 4), (0, 0, 5)] * 2),
        "collinear": grid8([(i, 2 * i, i) for i in range(10)]),
        "collinear_plus_one": grid8([(i, 0, i) for i in range(10)] + [(3, 1, 9)]),
        "duplicates": grid8([(1, 1, 1)] * 5 + [(2, 1, 1), (1, 2, 2), (2, 2, 3)]),
        "circle": grid16(circle + [(0, 0, 50)]),
        "near_line": grid16([(i * 1000, i * 1000 + (i % 2), i) for i in range(20)]),
        "tiny_scale": grid8(square, 0),
        "huge_scale": grid8(square, 127),
        "random": grid16([(rnd.randint(-30000, 30000), rnd.randint(-30000, 30000), rnd.randint(-99, 99))
                          for _ in range(60)]),
        "raw_special": raw([(0, 0, 1), (1, 0, 2), (0, 1, 3), (float("nan"), 0, 0), (float("inf"), 1, 1),
                            (1e-310, 1e-310, 0), (1e300, -1e300, 5), (0.5, 0.25, 0)]),
        "raw_wide": raw([(1e9, 0, 0), (0, 1e9, 1), (-1e9, -1e9, 2), (2.5e8, 2.5e8, 3), (1e-9, 1e-9, 4)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
