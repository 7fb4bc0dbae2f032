#!/usr/bin/env python3
"""Seed corpus of the collection file fuzz target: make_seeds.py <target> <folder>."""
import os
import struct
import sys
import zlib


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qbytes(data):
    return struct.pack(">I", len(data)) + data


def qcompress(content):
    return struct.pack(">I", len(content)) + (zlib.compress(content) if content else b"")


def record(tag, name, payload):
    return qstring(tag) + qstring(name) + qbytes(payload)


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    info = record("INFO", "DUMMY", b"<info><scan>bust</scan></info>")
    mesh = record("FILE", "bust/model.obj", qcompress(b"v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n" * 20))
    seeds = {
        "scan": info + mesh + record("SERVICE_FILE", "bust/meta.xml", qcompress(b"<meta/>")),
        "empty_file": info + record("FILE", "bust/empty.txt", qcompress(b"")),
        "lying_header": info + record("FILE", "bust/x", struct.pack(">I", 10) + zlib.compress(b"much longer than ten")),
        "huge_header": record("FILE", "a/b", struct.pack(">I", 0x7FFFFFFF) + zlib.compress(b"x")),
        "cut_short": (info + mesh)[:-17],
        "null_strings": struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF) + qbytes(b""),
        "odd_string": struct.pack(">I", 3) + b"abc",
        "unsafe_names": record("FILE", "../../etc/passwd", qcompress(b"x")) + record("FILE", "a\\b", qcompress(b"y")),
        "no_records": b"",
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
