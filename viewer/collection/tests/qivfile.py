#!/usr/bin/python3
"""Independent reader and writer of ".qiv" collection files (struct + zlib only).

A file is a sequence of records up to its end, each: tag and name as
big-endian 32-bit byte length + UTF-16BE text, then the payload as big-endian
32-bit length + bytes. FILE and SERVICE_FILE payloads are a big-endian 32-bit
content length followed by a zlib stream (empty content: four zero bytes).

    qivfile.py check <file.qiv> <collection folder>
        Reads the file strictly and compares every FILE record with the file
        of that name below the collection folder; checks that each scan's
        records are complete and in walk order (sub-folders first, then files,
        names ignoring case). Prints a JSON summary.
    qivfile.py dump <file.qiv>
        Prints every record as {"tag", "name", "content"} (content inflated).
    qivfile.py write <file.qiv> <records.json>
        Writes records from a JSON list of {"tag", "name", and one of
        "info" (object), "text", "file" (path), "raw_hex"} with optional
        "compress" (default true except for INFO).
    qivfile.py bad <kind> <file.qiv> <escape folder>
        Writes a file that starts with one valid scan and then goes wrong in
        the way `kind` names (see BAD below: damaged streams).
    qivfile.py unsafe <kind> <file.qiv> <escape folder>
        Writes a well-formed file of one valid scan, a scan with a name that
        `kind` makes unsafe (see UNSAFE below) and a second valid scan.
    The escape folder is an absolute path that does not exist (inside the
    caller's temporary folder); absolute names point into it.
    qivfile.py bomb <file.qiv> <records>
        Writes one valid scan followed by that many FILE records, each
        declaring the largest content and carrying only the start of its
        stream (a decompression bomb as the length headers tell it).
"""
import json
import os
import struct
import sys
import zlib


def qstring(text):
    data = text.encode("utf-16-be")
    return struct.pack(">I", len(data)) + data


def qbytes(data):
    return struct.pack(">I", len(data)) + data


def qcompress(data):
    if not data:
        return b"\0\0\0\0"
    return struct.pack(">I", len(data)) + zlib.compress(data, -1)


def quncompress(payload):
    if len(payload) < 4:
        raise ValueError("compressed payload without header")
    (size,) = struct.unpack(">I", payload[:4])
    if size == 0 and len(payload) == 4:
        return b""
    d = zlib.decompressobj()
    content = d.decompress(payload[4:])
    if not d.eof or d.unused_data:
        raise ValueError("zlib stream not exactly the payload")
    if len(content) != size:
        raise ValueError("length header %d, content %d" % (size, len(content)))
    return content


def record(tag, name, payload):
    return qstring(tag) + qstring(name) + qbytes(payload)


def read_records(data):
    pos = 0
    out = []

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("cut off at %d" % pos)
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    def string():
        (n,) = struct.unpack(">I", take(4))
        if n == 0xFFFFFFFF or n % 2:
            raise ValueError("bad string length %d" % n)
        return take(n).decode("utf-16-be")

    while pos < len(data):
        tag = string()
        name = string()
        (n,) = struct.unpack(">I", take(4))
        out.append((tag, name, take(n)))
    return out


def walk_order(folder, relative):
    """File names below folder in the exporter's order."""
    names = []
    entries = sorted(os.listdir(folder), key=lambda s: s.lower())
    for e in entries:
        p = os.path.join(folder, e)
        if os.path.isdir(p) and not os.path.islink(p):
            names += walk_order(p, relative + "/" + e)
    for e in entries:
        p = os.path.join(folder, e)
        if os.path.isfile(p) and not os.path.islink(p):
            names.append(relative + "/" + e)
    return names


def check(path, collection):
    records = read_records(open(path, "rb").read())
    scans = []
    current = None
    for tag, name, payload in records:
        if tag == "INFO":
            if name != "DUMMY":
                raise ValueError("INFO named %r" % name)
            info = json.loads(payload.decode("utf-8"))
            current = {"info": info, "files": []}
            scans.append(current)
        elif tag == "FILE":
            if current is None:
                raise ValueError("FILE before INFO")
            content = quncompress(payload)
            on_disk = open(os.path.join(collection, name), "rb").read()
            if content != on_disk:
                raise ValueError("content of %s differs" % name)
            # The exporter's own zlib level must give what Python's default gives.
            if content and payload != qcompress(content):
                current.setdefault("recompressed_differs", []).append(name)
            current["files"].append(name)
        else:
            raise ValueError("unexpected tag %r" % tag)
    for scan in scans:
        folder = scan["info"]["FOLDER"]
        base = os.path.join(collection, folder)
        expected = walk_order(base, folder) if os.path.isdir(base) else []
        if scan["files"] != expected:
            raise ValueError("records of %s: %r, expected %r" % (folder, scan["files"], expected))
    print(json.dumps({"scans": scans}, sort_keys=True))


def write(path, records):
    out = bytearray()
    for r in records:
        tag, name = r["tag"], r["name"]
        if "info" in r:
            payload = json.dumps(r["info"], indent=4).encode("utf-8")
        elif "text" in r:
            payload = r["text"].encode("utf-8")
        elif "file" in r:
            payload = open(r["file"], "rb").read()
        else:
            payload = bytes.fromhex(r.get("raw_hex", ""))
        if r.get("compress", tag != "INFO"):
            payload = qcompress(payload)
        out += record(tag, name, payload)
    open(path, "wb").write(bytes(out))


def good_scan(folder="scan_GOOD_01.01.2024-10.00.00"):
    info = {"WHEN": "20240101-100000000", "FOLDER": folder, "NAME": "Good", "SERIAL": "GOOD1", "CLOSED": 1,
            "P3DURL": "", "DISTANCE": 2.5, "SPEED": 0, "SIDES": 1}
    return (record("INFO", "DUMMY", json.dumps(info).encode()) +
            record("FILE", folder + "/output/mesh.obj", qcompress(b"v 0 0 0\n" * 100)))


GOOD2 = "scan_GOOD2_02.01.2024-10.00.00"

# Unsafe FILE names and the scan they belong to; scan_GOOD's own are written
# after its INFO, the others after scan_GOOD's files. ESCAPE stands for the
# escape folder.
ESCAPE = "<escape>"
UNSAFE_NAMES = {
    "absolute-name": ESCAPE + "/a.bin",
    "dotdot-name": "scan_BAD/../../escape.bin",
    "dotdot-folder": "../escape/a.bin",
    "backslash-name": "scan_BAD\\..\\a.bin",
    "empty-component": "scan_BAD//a.bin",
    "dot-component": "scan_BAD/./a.bin",
    "single-component": "qiv.sql",
    "trailing-slash": "scan_BAD/output/",
    "dotdot-in-good-scan": "scan_GOOD_01.01.2024-10.00.00/../../escape.bin",
    "backslash-in-good-scan": "scan_GOOD_01.01.2024-10.00.00/out\\put.bin",
}
# Unsafe FOLDER values; the INFO is followed by a file of that folder.
UNSAFE_FOLDERS = {"folder-dotdot": "..", "folder-slash": "a/b", "folder-empty": "", "folder-backslash": "a\\b",
                  "folder-dot": ".", "folder-absolute": ESCAPE}


def escaping(text, escape):
    if not os.path.isabs(escape):
        raise SystemExit("the escape folder must be an absolute path: " + escape)
    return text.replace(ESCAPE, escape)


def unsafe(kind, escape):
    if kind in UNSAFE_NAMES:
        rec = record("FILE", escaping(UNSAFE_NAMES[kind], escape), qcompress(b"payload"))
    elif kind in UNSAFE_FOLDERS:
        folder = escaping(UNSAFE_FOLDERS[kind], escape)
        info = {"WHEN": "20240101-100000000", "FOLDER": folder, "NAME": "x", "SERIAL": "S", "CLOSED": 1}
        rec = (record("INFO", "DUMMY", json.dumps(info).encode()) +
               record("FILE", folder + "/output/mesh.obj", qcompress(b"escaped")))
    elif kind == "service-dotdot":
        rec = record("SERVICE_FILE", "42/../../common/x.ini", qcompress(b"x"))
    else:
        raise SystemExit("unknown kind " + kind)
    return good_scan() + rec + good_scan(GOOD2)


def bomb(count):
    z = zlib.compressobj()
    start = z.compress(b"\0" * (1 << 20)) + z.flush(zlib.Z_SYNC_FLUSH)
    out = bytearray(good_scan())
    for i in range(count):
        out += record("FILE", "scan_BOMB/output/%d.bin" % i, struct.pack(">I", 0x7FFFFFFF) + start)
    return bytes(out)


def bad(kind, escape):
    good = good_scan()
    big = qcompress(bytes(range(256)) * 400)
    file_rec = record("FILE", "scan_BAD/output/a.bin", big)
    if kind == "truncated-tag":
        return good + file_rec[:2]
    if kind == "truncated-name":
        return good + file_rec[:10]
    if kind == "truncated-payload-length":
        n = len(qstring("FILE") + qstring("scan_BAD/output/a.bin"))
        return good + file_rec[:n + 2]
    if kind == "truncated-payload":
        return good + file_rec[:len(file_rec) - 100]
    if kind == "unknown-tag":
        return good + record("FOLDER", "scan_BAD/x", qcompress(b"x"))
    if kind == "info-wrong-name":
        return good + record("INFO", "OTHER", b"{}")
    if kind == "info-not-json":
        return good + record("INFO", "DUMMY", b"{not json")
    if kind == "info-not-object":
        return good + record("INFO", "DUMMY", b"[1, 2]")
    if kind == "length-too-large":
        rec = qstring("FILE") + qstring("scan_BAD/output/a.bin") + struct.pack(">I", len(big) + 1000) + big
        return good + rec
    if kind == "null-tag":
        return good + struct.pack(">I", 0xFFFFFFFF) + qstring("x") + qbytes(b"")
    if kind == "odd-string-length":
        return good + struct.pack(">I", 3) + b"abc" + qstring("x") + qbytes(b"")
    if kind == "header-claims-more":
        payload = struct.pack(">I", 1000) + zlib.compress(b"short")
        return good + record("FILE", "scan_BAD/output/a.bin", payload)
    if kind == "header-claims-less":
        payload = struct.pack(">I", 3) + zlib.compress(b"longer than three")
        return good + record("FILE", "scan_BAD/output/a.bin", payload)
    if kind == "header-gigabytes":
        payload = struct.pack(">I", 0xFFFFFFF0) + zlib.compress(b"tiny")
        return good + record("FILE", "scan_BAD/output/a.bin", payload)
    if kind == "damaged-stream":
        payload = bytearray(qcompress(b"some content here " * 50))
        payload[10] ^= 0xFF
        payload[11] ^= 0x55
        return good + record("FILE", "scan_BAD/output/a.bin", bytes(payload))
    if kind == "no-header":
        return good + record("FILE", "scan_BAD/output/a.bin", b"\x01\x02")
    if kind == "unsafe-then-damaged":
        # A skipped record does not make a damaged one after it acceptable.
        return good + record("FILE", escaping(ESCAPE + "/a.bin", escape), qcompress(b"x")) + \
            file_rec[:len(file_rec) - 100]
    raise SystemExit("unknown kind " + kind)


BAD = ["truncated-tag", "truncated-name", "truncated-payload-length", "truncated-payload", "unknown-tag",
       "info-wrong-name", "info-not-json", "info-not-object", "length-too-large", "null-tag", "odd-string-length",
       "header-claims-more", "header-claims-less", "header-gigabytes", "damaged-stream", "no-header",
       "unsafe-then-damaged"]
UNSAFE = list(UNSAFE_NAMES) + list(UNSAFE_FOLDERS) + ["service-dotdot"]

if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "check":
        check(sys.argv[2], sys.argv[3])
    elif mode == "dump":
        out = []
        for tag, name, payload in read_records(open(sys.argv[2], "rb").read()):
            content = payload if tag == "INFO" else quncompress(payload)
            out.append({"tag": tag, "name": name, "content": content.decode("utf-8", "replace")})
        print(json.dumps(out))
    elif mode == "write":
        write(sys.argv[2], json.load(open(sys.argv[3])))
    elif mode == "bad":
        open(sys.argv[3], "wb").write(bad(sys.argv[2], sys.argv[4]))
    elif mode == "good":
        open(sys.argv[2], "wb").write(good_scan())
    elif mode == "unsafe":
        open(sys.argv[3], "wb").write(unsafe(sys.argv[2], sys.argv[4]))
    elif mode == "bomb":
        open(sys.argv[2], "wb").write(bomb(int(sys.argv[3])))
    elif mode == "kinds":
        print("\n".join(BAD))
    elif mode == "unsafe-kinds":
        print("\n".join(UNSAFE))
    else:
        raise SystemExit(__doc__)
