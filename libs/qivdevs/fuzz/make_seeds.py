#!/usr/bin/env python3
"""Seed corpus of the payload reassembly fuzz target: make_seeds.py <target> <folder>."""
import io
import os
import struct
import sys


def packets(fmt, width, height, payloads):
    out = struct.pack("<BHH", fmt, width, height)
    for info, payload in payloads:
        p = bytes([2, info]) + payload
        out += struct.pack("<H", len(p)) + p
    return out


def jpeg(width, height, **options):
    from PIL import Image
    image = Image.new("RGB", (width, height))
    for x in range(width):
        for y in range(height):
            image.putpixel((x, y), ((x * 40) % 256, (y * 60) % 256, 128))
    buf = io.BytesIO()
    image.save(buf, "JPEG", **options)
    return buf.getvalue()


def strip_huffman(data):
    """The frame without its DHT segments, as many UVC cameras send it."""
    out = bytearray(data[:2])
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker == 0xDA:
            out += data[pos:]
            return bytes(out)
        if marker != 0xC4:
            out += data[pos:pos + 2 + length]
        pos += 2 + length
    return bytes(out)


def with_size(data, width, height):
    """The frame with other dimensions in its SOF segment (its scan then ends early)."""
    pos = 2
    while pos + 4 <= len(data) and data[pos] == 0xFF:
        marker = data[pos + 1]
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            return data[:pos + 5] + struct.pack(">HH", height, width) + data[pos + 9:]
        pos += 2 + length
    return data


def main():
    folder = sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    yuyv = bytes([16, 128, 235, 128] * 8)  # 4 x 4
    j = jpeg(16, 8)
    seeds = {
        "yuyv_toggle": packets(0, 4, 4, [(0, yuyv[:16]), (0, yuyv[16:]), (1, yuyv[:16])]),
        "yuyv_eof": packets(0, 4, 4, [(0, yuyv), (2, b"")] + [(3, yuyv)]),
        "yuyv_short": packets(0, 4, 4, [(0, yuyv[:10]), (1, yuyv)]),
        "mjpeg": packets(1, 16, 8, [(0, j[:100]), (2, j[100:])]),
        "mjpeg_no_huffman": packets(1, 16, 8, [(0, strip_huffman(j)), (1, b"")]),
        "mjpeg_progressive": packets(1, 16, 8, [(2, jpeg(16, 8, progressive=True))]),
        "mjpeg_grey": packets(1, 8, 8, [(2, jpeg(8, 8).replace(b"\x03\x01", b"\x03\x01", 1))]),
        "mjpeg_wrong_size": packets(1, 8, 16, [(2, j)]),
        "mjpeg_large_mode": packets(1, 2400, 2400, [(2, with_size(j, 2400, 2400))]),
        # A corrupt progressive header claiming 65280 x 65280 in a 16 x 8 stream.
        "mjpeg_progressive_huge_header": packets(1, 16, 8, [(2, with_size(jpeg(16, 8, progressive=True), 65280,
                                                                         65280))]),
        "mjpeg_truncated": packets(1, 16, 8, [(2, j[: len(j) // 2])]),
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
