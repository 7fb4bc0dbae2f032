#!/usr/bin/env python3
"""Seed corpus of the hitcheck fuzz target: make_seeds.py <target> <folder>."""
import os
import struct
import sys


def grid(tris_a, tris_b, shift, rays, sphere, exponent=20):
    out = bytes([0, exponent, len(tris_a), len(tris_b)])
    for t in tris_a + tris_b:
        out += struct.pack("<9b", *t)
    out += struct.pack("<3b", *shift)
    for ray in rays:
        out += struct.pack("<6b", *ray)
    return out + struct.pack("<4b", *sphere)


def raw(tris_a, tris_b, shift, rays, sphere):
    out = bytes([1, 20, len(tris_a), len(tris_b)])
    for t in tris_a + tris_b:
        out += struct.pack("<9f", *t)
    out += struct.pack("<3f", *shift)
    for ray in rays:
        out += struct.pack("<6f", *ray)
    return out + struct.pack("<4f", *sphere)


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    tri = (0, 0, 0, 10, 0, 0, 0, 10, 0)
    point = (1, 1, 1) * 3
    segment = (0, 0, 0, 5, 5, 5, 10, 10, 10)
    sliver = (0, 0, 0, 100, 0, 0, 50, 1, 0)
    cube = [(0, 0, 0, 10, 0, 0, 10, 10, 0), (0, 0, 0, 10, 10, 0, 0, 10, 0),
            (0, 0, 10, 10, 10, 10, 10, 0, 10), (0, 0, 10, 0, 10, 10, 10, 10, 10)]
    down = (2, 2, 20, 0, 0, -1)
    seeds = {
        "one_each": grid([tri], [tri], (0, 0, 0), [down, (2, 2, -5, 0, 0, 1)], (2, 2, 1, 2)),
        "degenerate": grid([point, segment, sliver, tri], [segment], (1, 1, 1),
                           [(1, 1, 5, 0, 0, -1), (5, 5, 20, 0, 0, -1), (0, 0, 0, 1, 1, 1)], (5, 5, 5, 1)),
        "cube_layers": grid(cube, cube, (5, 5, 5), [down, (5, 5, 5, 0, 0, 1), (-5, 5, 5, 1, 0, 0)], (5, 5, 5, 3)),
        "coplanar": grid([tri, tri], [tri], (3, 0, 0), [(0, 0, 0, 1, 0, 0), (5, 0, 0, 0, 1, 0)], (0, 0, 0, 0)),
        "edge_rays": grid([tri], [], (0, 0, 0), [(5, 5, 10, 0, 0, -1), (0, 0, 10, 0, 0, -1), (10, 0, 3, 0, 0, -1)],
                          (10, 10, 0, 1)),
        "empty": grid([], [tri], (0, 0, 0), [down], (0, 0, 0, 100)),
        "raw_far": raw([(0, 0, 0, 1e9, 0, 0, 0, 1e9, 0)], [], (0, 0, 0), [(2.5e8, 2.5e8, 1e10, 0, 0, -1)],
                       (0, 0, 0, 1)),
        "raw_special": raw([(float("nan"), 0, 0, 1, 0, 0, 0, 1, 0), (0, 0, 0, float("inf"), 0, 0, 0, 1, 0)],
                           [(1e38, 1e38, 1e38, -1e38, 0, 0, 0, 0, 0)], (1e30, 0, 0),
                           [(0, 0, 1, 0, 0, 0), (0, 0, 1, 1e-45, 0, -1e-45)], (0, 0, 0, float("inf"))),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
