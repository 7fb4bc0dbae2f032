#!/usr/bin/python3
"""Independent readers of the viewer's exported files, for the export tests.

Usage: read_export.py <kind> <path>; prints one JSON object.
  xyz      count line and the rows as numbers (numpy)
  ply      header properties and the records (numpy structured dtype)
  objpts   the "v", "vn" and "vt" lines of a vertex-only OBJ
  obj      vertices, texture coordinates, normals, faces and materials of a mesh OBJ
  plymesh  vertices and faces of a binary PLY mesh (numpy structured dtypes)
  meshio   points, cells and point data of a mesh file (meshio)
  collada  root transform, contributor and geometry of a COLLADA file (pycollada)
"""
import json
import sys

import numpy as np


def read_xyz(path):
    with open(path, "r", encoding="ascii") as f:
        count = int(f.readline())
        rows = [[float(v) for v in line.split(" ")] for line in f.read().split("\n") if line != ""]
    return {"count": count, "rows": rows}


PLY_TYPES = {"char": "i1", "uchar": "u1", "short": "<i2", "ushort": "<u2", "int": "<i4", "uint": "<u4",
             "float": "<f4", "double": "<f8"}


def read_ply(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").split("\n")
    assert header[0] == "ply" and header[1] == "format binary_little_endian 1.0", header[:2]
    count = None
    fields = []
    for line in header[2:]:
        words = line.split()
        if not words:
            continue
        if words[0] == "element":
            assert words[1] == "vertex" and count is None, line
            count = int(words[2])
        elif words[0] == "property":
            fields.append((words[2], PLY_TYPES[words[1]]))
    dtype = np.dtype(fields)
    body = data[end:]
    records = np.frombuffer(body, dtype=dtype, count=count)
    return {"count": count, "properties": [name for name, _ in fields], "record_size": dtype.itemsize,
            "trailing": len(body) - count * dtype.itemsize,
            "records": [[float(v) for v in r] for r in records.tolist()]}


def read_obj_points(path):
    out = {"v": [], "vn": [], "vt": [], "other": 0, "order": ""}
    with open(path, "r", encoding="ascii") as f:
        for line in f.read().split("\n"):
            if not line:
                continue
            key, *values = line.split(" ")
            if key in ("v", "vn", "vt"):
                out[key].append([float(v) for v in values])
                out["order"] += {"v": "p", "vn": "n", "vt": "t"}[key]
            else:
                out["other"] += 1
    return out


def read_obj(path):
    out = {"v": [], "vt": 0, "vn": 0, "faces": 0, "face_sizes": [], "mtllib": [], "usemtl": [], "bad_refs": 0}
    counts = {"v": 0, "vt": 0, "vn": 0}
    faces = []
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            key = words[0]
            if key == "v":
                out["v"].append([float(w) for w in words[1:4]])
                counts["v"] += 1
            elif key in ("vt", "vn"):
                counts[key] += 1
            elif key == "f":
                faces.append(words[1:])
            elif key == "mtllib":
                out["mtllib"].append(" ".join(words[1:]))
            elif key == "usemtl":
                out["usemtl"].append(" ".join(words[1:]))
    sizes = set()
    for face in faces:
        sizes.add(len(face))
        for corner in face:
            parts = corner.split("/")
            for index, kind in zip(parts, ("v", "vt", "vn")):
                if index and not 1 <= int(index) <= counts[kind]:
                    out["bad_refs"] += 1
    pts = np.asarray(out["v"]) if out["v"] else np.zeros((0, 3))
    out.update({"v": counts["v"], "vt": counts["vt"], "vn": counts["vn"], "faces": len(faces),
                "face_sizes": sorted(sizes), "min": pts.min(axis=0).tolist() if len(pts) else [],
                "max": pts.max(axis=0).tolist() if len(pts) else []})
    return out


def read_ply_mesh(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").split("\n")
    assert header[1] == "format binary_little_endian 1.0", header[1]
    elements = []
    for line in header[2:]:
        words = line.split()
        if not words:
            continue
        if words[0] == "element":
            elements.append({"name": words[1], "count": int(words[2]), "props": []})
        elif words[0] == "property":
            elements[-1]["props"].append(words[1:])
    offset = end
    out = {"elements": {}}
    for element in elements:
        props = element["props"]
        if props[0][0] == "list":
            # Every face of a triangle mesh has three corners; check it while reading.
            count_type, item_type, name = props[0][1:]
            dtype = np.dtype([("n", PLY_TYPES[count_type]), (name, PLY_TYPES[item_type], (3,))])
            records = np.frombuffer(data, dtype=dtype, count=element["count"], offset=offset)
            assert (records["n"] == 3).all(), "not all faces are triangles"
            out["max_index"] = int(records[name].max()) if element["count"] else -1
        else:
            dtype = np.dtype([(p[1], PLY_TYPES[p[0]]) for p in props])
            records = np.frombuffer(data, dtype=dtype, count=element["count"], offset=offset)
            if element["name"] == "vertex":
                xyz = np.stack([records["x"], records["y"], records["z"]], axis=1)
                out["min"] = xyz.min(axis=0).tolist()
                out["max"] = xyz.max(axis=0).tolist()
        offset += dtype.itemsize * element["count"]
        out["elements"][element["name"]] = {"count": element["count"], "properties": [p[-1] for p in props]}
    out["trailing"] = len(data) - offset
    return out


def read_meshio(path):
    import meshio
    mesh = meshio.read(path)
    pts = np.asarray(mesh.points, dtype=float)
    return {"points": pts.shape[0],
            "min": pts.min(axis=0).tolist() if len(pts) else [],
            "max": pts.max(axis=0).tolist() if len(pts) else [],
            "cells": {c.type: int(len(c.data)) for c in mesh.cells},
            "point_data": sorted(mesh.point_data.keys())}


def read_collada(path):
    import collada
    doc = collada.Collada(path)
    contributor = doc.assetInfo.contributors[0] if doc.assetInfo.contributors else None
    scene = doc.scene
    roots = []
    for node in scene.nodes:
        roots.append({"id": node.id, "matrix": np.asarray(node.matrix).tolist(),
                      "children": len(node.children)})
    triangles = 0
    for geometry in doc.geometries:
        for primitive in geometry.primitives:
            triangles += len(primitive)
    bound = list(scene.objects("geometry"))
    vertices = np.concatenate([p.vertex[p.vertex_index].reshape(-1, 3)
                               for g in bound for p in g.primitives()]) if bound else np.zeros((0, 3))
    return {"author": contributor.author if contributor else None,
            "authoring_tool": contributor.authoring_tool if contributor else None,
            "unit_meter": doc.assetInfo.unitmeter,
            "roots": roots, "geometries": len(doc.geometries), "triangles": triangles,
            "world_min": vertices.min(axis=0).tolist() if len(vertices) else [],
            "world_max": vertices.max(axis=0).tolist() if len(vertices) else []}


def main():
    kind, path = sys.argv[1], sys.argv[2]
    reader = {"xyz": read_xyz, "ply": read_ply, "objpts": read_obj_points, "obj": read_obj,
              "plymesh": read_ply_mesh, "meshio": read_meshio, "collada": read_collada}[kind]
    print(json.dumps(reader(path)))


if __name__ == "__main__":
    main()
