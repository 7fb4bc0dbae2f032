#!/usr/bin/env python3
"""Seed corpus of the atlas fuzz target: make_seeds.py <target> <folder>.

Layout (AtlasGenerateFuzzer.cpp): mode, scale exponent + 16, vertex count - 1,
index count, eight option bytes, then vertices (signed bytes or floats),
normals, UVs, indices (bytes) and face flags."""
import os
import struct
import sys

OPTIONS = bytes([0, 0, 1, 4, 0, 0x01, 1, 0, 1])  # area, boundary, seam, cost, grow, pack bits, res, size, texels


def mesh(vertices, indices=(), mode=0, exponent=16, normals=(), uvs=(), flags=(), options=OPTIONS):
    out = bytes([mode, exponent, len(vertices) - 1, len(indices)]) + options
    fmt = "<3f" if mode & 1 else "<3b"
    for v in vertices:
        out += struct.pack(fmt, *v)
    for n in normals:
        out += struct.pack(fmt, *n)
    for uv in uvs:
        out += struct.pack("<2f" if mode & 1 else "<2b", *uv)
    out += bytes(indices)
    return out + bytes(flags)


def grid(n):
    verts = [(x * 10, y * 10, (x * y) % 7) for y in range(n) for x in range(n)]
    idx = []
    for y in range(n - 1):
        for x in range(n - 1):
            a = y * n + x
            idx += [a, a + 1, a + n, a + 1, a + n + 1, a + n]
    return verts, idx


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    gv, gi = grid(5)
    cube = [(0, 0, 0), (10, 0, 0), (10, 10, 0), (0, 10, 0), (0, 0, 10), (10, 0, 10), (10, 10, 10), (0, 10, 10)]
    cube_idx = [0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3,
                4, 7]
    seeds = {
        "grid": mesh(gv, gi),
        "grid_u32_normals_uvs": mesh(gv, gi, mode=2 | 4 | 8, normals=[(0, 0, 1)] * len(gv),
                                     uvs=[(v[0] // 10, v[1] // 10) for v in gv]),
        "cube_flags": mesh(cube, cube_idx, mode=16, flags=[0, 1] * 6),
        "soup": mesh(cube[:6]),
        "degenerate": mesh([(0, 0, 0), (0, 0, 0), (1, 1, 1), (2, 2, 2), (5, 0, 0), (5, 0, 0)],
                           [0, 1, 2, 1, 2, 3, 0, 4, 5, 0, 0, 0, 2, 3, 4]),
        "fan_nonmanifold": mesh([(0, 0, 0), (10, 0, 0), (0, 10, 0), (0, 0, 10), (-10, 0, 0)],
                                [0, 1, 2, 0, 2, 1, 0, 1, 3, 0, 1, 4, 0, 1, 2]),
        "bad_count": mesh(cube, [0, 1, 2, 3]),
        "out_of_range": mesh(cube, [0, 1, 9]),
        "sliver": mesh([(0, 0, 0), (127, 0, 0), (64, 1, 0), (0, 1, 0)], [0, 1, 2, 0, 2, 3], exponent=32),
        "raw_special": mesh([(0, 0, 0), (1, 0, 0), (0, 1, 0), (float("nan"), 0, 0), (float("inf"), 1, 0),
                             (1e-30, 1e-30, 0)], [0, 1, 2, 0, 3, 4, 0, 1, 5], mode=1),
        "pack_options": mesh(gv, gi, options=bytes([1, 2, 0, 2, 2, 0xFF, 2, 1, 4])),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
