#!/usr/bin/env python3
"""Seed corpus of the surface_fit::run fuzz target: make_seeds.py <target> <folder>."""
import math
import os
import struct
import sys


def cloud(points, depth=5, full=3, scale=1.1, spn=1.5, weight=0.0, exponent=54, raw=False):
    out = bytes([depth | (0x80 if raw else 0), full]) + struct.pack("<3f", scale, spn, weight) + bytes([exponent])
    for p in points:
        out += struct.pack("<6d", *p) if raw else struct.pack("<6h", *p)
    return out


def sphere(n, r=1000):
    pts = []
    for i in range(n):
        z = 1 - 2 * (i + 0.5) / n
        a = i * math.pi * (3 - math.sqrt(5))
        s = math.sqrt(1 - z * z)
        x, y = s * math.cos(a), s * math.sin(a)
        pts.append((round(r * x), round(r * y), round(r * z), round(100 * x), round(100 * y), round(100 * z)))
    return pts


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "sphere": cloud(sphere(40)),
        "sphere_screened": cloud(sphere(30), weight=4.0),
        "plane": cloud([(x * 100, y * 100, 0, 0, 0, 100) for x in range(5) for y in range(5)]),
        "line": cloud([(i * 10, 0, 0, 0, 1, 0) for i in range(10)]),
        "one_point": cloud([(1, 2, 3, 0, 0, 1)]),
        "zero_normals": cloud([(i, i * i, 0, 0, 0, 0) for i in range(8)]),
        "duplicates": cloud([(5, 5, 5, 1, 0, 0)] * 10),
        "bad_settings": cloud(sphere(10), depth=0, scale=-1.0, spn=0.0),
        "deep": cloud(sphere(12), depth=6, full=5),
        "raw_special": cloud([(0, 0, 0, 0, 0, 1), (1, 0, 0, 0, 0, 1), (0, 1, 0, 0, 0, 1),
                              (float("nan"), 0, 0, 1, 0, 0), (1e300, 0, 0, 0, 1, 0), (0, 0, 1e-300, 1, 1, 1)],
                             raw=True),
        "raw_large": cloud([(1e9 * x, 1e9 * y, 1e9 * z, nx, ny, nz) for (x, y, z, nx, ny, nz) in sphere(20, 1)],
                           raw=True),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
