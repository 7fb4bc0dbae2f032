"""Reads what qiv_simplify wrote, independently of the viewer: the OBJ and its MTL as text, the
baked maps with PIL. Prints one line per finding and exits non-zero on the first fault.
    check_simplified.py OUTPUT.obj SOURCE.obj TEXTURE_SIZE
"""
import os
import sys

from PIL import Image


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def read_obj(path):
    counts = {"v": 0, "vt": 0, "vn": 0}
    faces, mtllibs, usemtl = [], [], []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            key = parts[0]
            if key in counts:
                values = [float(x) for x in parts[1:]]
                if len(values) < (2 if key == "vt" else 3):
                    fail("short %s line: %r" % (key, line))
                counts[key] += 1
            elif key == "f":
                faces.append([tuple(int(i) if i else 0 for i in (c.split("/") + ["", ""])[:3]) for c in parts[1:]])
            elif key == "mtllib":
                mtllibs.append(line.split(None, 1)[1].strip())
            elif key == "usemtl":
                usemtl.append(parts[1])
    return counts, faces, mtllibs, usemtl


def main():
    out, source, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    counts, faces, mtllibs, usemtl = read_obj(out)
    source_faces = len(read_obj(source)[1])
    if not faces:
        fail("no faces")
    triangles = sum(len(f) - 2 for f in faces)
    if triangles * 5 >= source_faces:
        fail("%d triangles from %d: not simplified" % (triangles, source_faces))
    for face in faces:
        if len(face) < 3:
            fail("face with %d corners" % len(face))
        for v, vt, vn in face:
            if not 1 <= v <= counts["v"]:
                fail("vertex index %d of %d" % (v, counts["v"]))
            if not 1 <= vt <= counts["vt"]:
                fail("texture index %d of %d" % (vt, counts["vt"]))
            if not 1 <= vn <= counts["vn"]:
                fail("normal index %d of %d" % (vn, counts["vn"]))
    if len(mtllibs) != 1 or len(usemtl) != 1:
        fail("mtllib %r usemtl %r" % (mtllibs, usemtl))
    folder = os.path.dirname(out)
    maps = {}
    material = None
    with open(os.path.join(folder, mtllibs[0]), encoding="utf-8") as f:
        for line in f:
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0] == "newmtl":
                material = parts[1].strip()
            elif len(parts) == 2 and parts[0] in ("map_Kd", "map_bump", "bump", "norm") and material == usemtl[0]:
                maps[parts[0]] = parts[1].strip()
    if "map_Kd" not in maps or not ({"map_bump", "bump", "norm"} & maps.keys()):
        fail("maps of the material: %r" % maps)
    normal_name = maps.get("map_bump") or maps.get("bump") or maps.get("norm")
    pictures = {}
    for role, name in (("diffuse", maps["map_Kd"]), ("normal", normal_name)):
        if os.path.isabs(name) or os.sep in name:
            fail("%s map %r is not beside the OBJ" % (role, name))
        image = Image.open(os.path.join(folder, name))
        image.load()
        if image.size != (size, size):
            fail("%s map is %r" % (role, image.size))
        pictures[role] = image.convert("RGB")
    pixels = size * size
    blue = sum(p[2] for p in pictures["normal"].getdata()) / pixels
    if blue < 200:
        fail("tangent-space normals are not mostly +z: mean blue %.1f" % blue)
    lit = sum(1 for p in pictures["diffuse"].getdata() if sum(p) > 0) / pixels
    if lit < 0.3:
        fail("colour map mostly black: %.2f lit" % lit)
    print("ok: %d triangles (from %d), %d vertices, maps %s and %s, mean normal blue %.1f, %.2f lit"
          % (triangles, source_faces, counts["v"], maps["map_Kd"], normal_name, blue, lit))


if __name__ == "__main__":
    main()
