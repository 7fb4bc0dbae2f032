#!/usr/bin/python3
"""The floor for the collection-file benchmark: Python's zlib compressing and
decompressing the same files at the same level (zlib's default) in one process.

    zlib_floor.py <folder>

Prints "compress <s>", "decompress <s>" and "peak_kib <n>" (peak resident size).
"""
import os
import resource
import sys
import time
import zlib

files = []
for base, _dirs, names in os.walk(sys.argv[1]):
    files += [os.path.join(base, n) for n in sorted(names)]
blobs = []
start = time.perf_counter()
for path in files:
    with open(path, "rb") as f:
        blobs.append(zlib.compress(f.read(), -1))
compress = time.perf_counter() - start
start = time.perf_counter()
total = 0
for blob in blobs:
    total += len(zlib.decompress(blob))
decompress = time.perf_counter() - start
print("compress %.3f" % compress)
print("decompress %.3f" % decompress)
print("peak_kib %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
print("bytes %d" % total)
