#!/usr/bin/python3
"""Model files written by an independent writer (meshio), for the import tests.

Usage: write_models.py <folder>; writes the files below into the folder and
prints one JSON object: for each file what it holds (points, normals, colours
as 0..1, face count), and for the cut copies where they were cut.
  cloud_ascii_normals.ply   ASCII PLY, vertices with normals, no faces
  cloud_ascii_colours.ply   ASCII PLY, vertices with uchar colours
  cloud_ascii_plain.ply     ASCII PLY, positions only
  cloud_binary_full.ply     binary PLY, normals and colours
  cloud_binary_plain.ply    binary PLY, positions only
  cloud.obj                 OBJ of "v" lines only
  grid_ascii.ply            ASCII PLY triangle mesh
  grid_cut_10.ply, grid_cut_50.ply, grid_cut_99.ply   the same cut at that share of its bytes
  grid_cut_inline.ply       cut inside a face line (ends with a partial record)
"""
import json
import os
import sys

import meshio
import numpy as np


def cloud(n, seed):
    rng = np.random.default_rng(seed)
    points = rng.uniform(-50.0, 50.0, (n, 3))
    normals = rng.normal(size=(n, 3))
    normals /= np.linalg.norm(normals, axis=1)[:, None]
    colours = rng.integers(0, 256, (n, 3), dtype=np.uint8)
    return points, normals, colours


def grid(k):
    xs, ys = np.meshgrid(np.arange(k + 1, dtype=float), np.arange(k + 1, dtype=float))
    points = np.stack([xs.ravel(), ys.ravel(), np.sin(xs.ravel()) * 0.25], axis=1)
    faces = []
    for j in range(k):
        for i in range(k):
            a = j * (k + 1) + i
            faces.append([a, a + 1, a + k + 2])
            faces.append([a, a + k + 2, a + k + 1])
    return points, np.array(faces, dtype=np.int32)


def main():
    folder = sys.argv[1]
    out = {}

    def entry(points, normals=None, colours=None, faces=0):
        e = {"points": points.astype(np.float32).astype(float).ravel().tolist(), "faces": faces}
        if normals is not None:
            e["normals"] = normals.astype(np.float32).astype(float).ravel().tolist()
        if colours is not None:
            e["colours"] = (colours.astype(float) / 255.0).ravel().tolist()
        return e

    points, normals, colours = cloud(1500, 7)
    normal_data = {"nx": normals[:, 0], "ny": normals[:, 1], "nz": normals[:, 2]}
    colour_data = {"red": colours[:, 0], "green": colours[:, 1], "blue": colours[:, 2]}
    files = [
        ("cloud_ascii_normals.ply", False, normal_data, True, False),
        ("cloud_ascii_colours.ply", False, colour_data, False, True),
        ("cloud_ascii_plain.ply", False, {}, False, False),
        ("cloud_binary_full.ply", True, {**normal_data, **colour_data}, True, True),
        ("cloud_binary_plain.ply", True, {}, False, False),
    ]
    for name, binary, data, has_normals, has_colours in files:
        meshio.write(os.path.join(folder, name), meshio.Mesh(points, [], point_data=data), binary=binary)
        out[name] = entry(points, normals if has_normals else None, colours if has_colours else None)
    meshio.write(os.path.join(folder, "cloud.obj"), meshio.Mesh(points, []))
    out["cloud.obj"] = entry(points)

    gpoints, gfaces = grid(40)
    whole = os.path.join(folder, "grid_ascii.ply")
    meshio.write(whole, meshio.Mesh(gpoints, [("triangle", gfaces)]), binary=False)
    out["grid_ascii.ply"] = entry(gpoints, faces=len(gfaces))
    with open(whole, "rb") as f:
        body = f.read()
    cuts = {}
    for share in (10, 50, 99):
        cuts["grid_cut_%d.ply" % share] = len(body) * share // 100
    # Inside a face line half-way through the faces: after its first value.
    face_start = body.index(b"end_header\n") + len(b"end_header\n")
    for _ in range(len(gpoints)):
        face_start = body.index(b"\n", face_start) + 1
    middle = body.index(b"\n", face_start + (len(body) - face_start) // 2) + 1
    cuts["grid_cut_inline.ply"] = body.index(b" ", middle) + 1
    for name, size in cuts.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(body[:size])
        out[name] = {"cut_at": size, "of": len(body)}
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
