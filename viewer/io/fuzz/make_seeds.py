#!/usr/bin/env python3
"""Seed corpora of the model file reader fuzz targets: make_seeds.py <target> <folder>."""
import os
import struct
import sys


def xyz_seeds():
    # Layout header: skip lines, separator (0..3: blank, comma, semicolon, tab), column count, columns.
    def seed(skip, sep, columns, text):
        return bytes([skip, sep, len(columns)] + columns) + text.encode()

    xyzn = [1, 2, 3, 4, 5, 6]
    return {
        "plain": seed(0, 0, [1, 2, 3], "1 2 3\n4.5 -6e3 7\n0 0 0"),
        "count_line": seed(1, 0, [1, 2, 3], "3\n1 2 3\n4 5 6\r\n7 8 9\n"),
        "normals_rgb": seed(0, 1, xyzn + [7, 8, 9], "1,2,3,0,0,1,255,128,0\n1,2,3,0,1,0,12,13,14\n"),
        "unit_colour": seed(2, 2, [1, 2, 3, 10, 11, 12], "header\n2\n0.5;1;2;0.1;0.2;0.3\n"),
        "grey": seed(0, 3, [1, 2, 3, 13, 14, 0], "1\t2\t3\t200\t0.5\tx\n"),
        "bad_rows": seed(0, 0, [1, 2, 3], "1 2\n1 2 3 4\nnan 1 2\n1e40 0 0\n0x10 1 2\n+1 -2 3\n"),
        "bom_utf8": seed(0, 0, [1, 2, 3], "\ufeff1 2 3\n"),
        "utf16": bytes([0, 0, 3, 1, 2, 3]) + "\ufeff1 2 3\n4 5 6\n".encode("utf-16-le"),
        "utf32": bytes([0, 0, 3, 1, 2, 3]) + "\ufeff1 2 3\n".encode("utf-32-be"),
        "huge_count": seed(1, 0, [1, 2, 3], "999999999999\n1 2 3\n"),
        "no_position": seed(0, 0, [4, 5, 6], "0 0 1\n"),
    }


def ply_seeds():
    def ply(fmt, elements, body=b""):
        head = ["ply", "format %s 1.0" % fmt]
        for name, count, props in elements:
            head.append("element %s %s" % (name, count))
            head += ["property " + p for p in props]
        head.append("end_header")
        return ("\n".join(head) + "\n").encode() + body

    vertex = ["float x", "float y", "float z"]
    face = ["list uchar int vertex_indices"]
    return {
        "binary_ok": ply("binary_little_endian", [("vertex", 3, vertex), ("face", 1, face)],
                         struct.pack("<9f", *range(9)) + struct.pack("<B3i", 3, 0, 1, 2)),
        "binary_short": ply("binary_little_endian", [("vertex", 4000000000, vertex)], b"\0" * 12),
        "ascii_ok": ply("ascii", [("vertex", 2, vertex)], b"1 2 3\n4 5 6\n"),
        "ascii_short": ply("ascii", [("vertex", 100, vertex)], b"1 2 3\n"),
        "ascii_cut_line": ply("ascii", [("vertex", 2, vertex)], b"1 2 3\n4 5"),
        "ascii_faces": ply("ascii", [("vertex", 3, vertex), ("face", 1, face)], b"0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
        "overflow": ply("binary_big_endian", [("vertex", 18446744073709551615, ["double x"] * 3)]),
        "unknown_type": ply("binary_little_endian", [("vertex", 5, ["half x"])]),
        "no_end": b"ply\nformat ascii 1.0\nelement vertex 3\n",
        "crlf": ply("ascii", [("vertex", 1, vertex)], b"1 2 3\r\n").replace(b"\n", b"\r\n"),
        "not_ply": b"solid cube\nfacet normal 0 0 1\n",
    }


def main():
    target, folder = sys.argv[1], sys.argv[2]
    seeds = {"xyz_rows_fuzzer": xyz_seeds, "ply_header_fuzzer": ply_seeds}[target]()
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
