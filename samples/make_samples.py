#!/usr/bin/python3
"""Makes the bundled sample scan: a small textured OBJ (with MTL and PNG) and an
XYZ point cloud of the same object. Standard library only; deterministic.

    /usr/bin/python3 samples/make_samples.py
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from png_writer import write_png  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "sample_scan")


def surface(u, v):
    """A lightly bumped sphere of radius ~50 mm; u around, v from pole to pole."""
    theta = 2 * math.pi * u
    phi = math.pi * v
    r = 50.0 * (1.0 + 0.06 * math.sin(5 * theta) * math.sin(4 * phi))
    return (r * math.sin(phi) * math.cos(theta), r * math.cos(phi), r * math.sin(phi) * math.sin(theta))


def normal(u, v, h=1e-4):
    p = surface(u, v)
    pu = surface(u + h, v)
    pv = surface(u, min(v + h, 1.0))
    a = [pu[i] - p[i] for i in range(3)]
    b = [pv[i] - p[i] for i in range(3)]
    n = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
    length = math.sqrt(sum(c * c for c in n)) or 1.0
    n = [-c / length for c in n]
    # Outward: same side as the position.
    if sum(n[i] * p[i] for i in range(3)) < 0:
        n = [-c for c in n]
    return n


def texture(x, y):
    # Warm stripes with a checker, so texture mapping is easy to see.
    u, v = x / 256.0, y / 256.0
    check = (int(u * 8) + int(v * 8)) % 2
    base = 0.55 + 0.35 * math.sin(2 * math.pi * 3 * u)
    r = int(255 * min(1.0, base + 0.2 * check))
    g = int(255 * (0.35 + 0.25 * check))
    b = int(255 * (0.25 + 0.45 * (1 - base)))
    return (r, g, b)


def main():
    os.makedirs(OUT, exist_ok=True)
    nu, nv = 48, 24
    verts, uvs, norms = [], [], []
    for j in range(nv + 1):
        for i in range(nu + 1):
            u, v = i / nu, j / nv
            verts.append(surface(u, v))
            uvs.append((u, 1.0 - v))
            norms.append(normal(u, min(max(v, 1e-3), 1 - 1e-3)))
    faces = []
    for j in range(nv):
        for i in range(nu):
            a = j * (nu + 1) + i + 1
            b, c, d = a + 1, a + nu + 1, a + nu + 2
            if j > 0:
                faces.append((a, b, d))
            if j < nv - 1:
                faces.append((a, d, c))

    with open(os.path.join(OUT, "sample_scan.mtl"), "w", newline="\n") as f:
        f.write("newmtl scan_material\nKa 0.2 0.2 0.2\nKd 1.0 1.0 1.0\nKs 0.1 0.1 0.1\nNs 10\n"
                "map_Kd sample_scan.png\n")
    with open(os.path.join(OUT, "sample_scan.obj"), "w", newline="\n") as f:
        f.write("# QIV sample scan\nmtllib sample_scan.mtl\no sample_scan\n")
        for p in verts:
            f.write("v %.5f %.5f %.5f\n" % p)
        for t in uvs:
            f.write("vt %.5f %.5f\n" % t)
        for n in norms:
            f.write("vn %.5f %.5f %.5f\n" % tuple(n))
        f.write("usemtl scan_material\n")
        for tri in faces:
            f.write("f " + " ".join("%d/%d/%d" % (k, k, k) for k in tri) + "\n")
    write_png(os.path.join(OUT, "sample_scan.png"), 256, 256, texture)

    # Point cloud: x y z r g b nx ny nz per line.
    with open(os.path.join(HERE, "sample_cloud.xyz"), "w", newline="\n") as f:
        count = 0
        for j in range(1, 40):
            for i in range(80):
                u, v = i / 80, j / 40
                p = surface(u, v)
                n = normal(u, v)
                c = texture(int(u * 255), int((1 - v) * 255))
                f.write("%.4f %.4f %.4f %d %d %d %.4f %.4f %.4f\n" % (p + c + tuple(n)))
                count += 1


if __name__ == "__main__":
    main()
