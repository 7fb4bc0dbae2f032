#!/usr/bin/env python3
"""Seed corpus of the decimator's OBJ reader fuzz target: make_seeds.py <target> <folder>.

First byte: bit 0 keeps texture coordinates; then the OBJ text."""
import os
import sys


def grid(n):
    lines = ["v %d %d %g" % (x, y, (x * y) % 3 * 0.5) for y in range(n) for x in range(n)]
    lines += ["vt %g %g" % (x / n, y / n) for y in range(n) for x in range(n)]
    for y in range(n - 1):
        for x in range(n - 1):
            a = y * n + x + 1
            lines.append("f %d/%d %d/%d %d/%d" % (a, a, a + 1, a + 1, a + n, a + n))
            lines.append("f %d/%d %d/%d %d/%d" % (a + 1, a + 1, a + n + 1, a + n + 1, a + n, a + n))
    return "\n".join(lines) + "\n"


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    seeds = {
        "grid": b"\0" + grid(6).encode(),
        "grid_uv": b"\1" + grid(5).encode(),
        "quad_fan": b"\0mtllib a.mtl\nusemtl m\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvn 0 0 1\nf 1//1 2//1 3//1 4//1\n",
        "negative": b"\0v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\n",
        "out_of_range": b"\0v 0 0 0\nf 1 2 3\n",
        "bad_number": b"\0v 0 nan 0\nv 1e999 0 0\nv 0,5 1 0\nf 1 2 3\n",
        "degenerate": b"\0v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 3\nf 1 1 1\n",
        "crlf_comments": b"\0# c\r\nv 0 0 0\r\nv 1 0 0\r\nv 0 1 0\r\ng x\r\nf 1 2 3\r\n",
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
