#!/usr/bin/python3
"""Independent reader of our zip archives: prints JSON with the result of
zipfile's CRC test and, per entry, its name, size, method and SHA-256."""
import hashlib
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = []
    for info in z.infolist():
        data = z.read(info)
        entries.append({"name": info.filename, "size": info.file_size, "method": info.compress_type,
                        "sha256": hashlib.sha256(data).hexdigest()})
    print(json.dumps({"bad": bad, "entries": entries}))
