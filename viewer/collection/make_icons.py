#!/usr/bin/python3
"""Draws the collection's two placeholder pictures (processing, no thumbnail). Standard library only."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..", "scripts"))
from png_writer import write_png  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))


def processing(x, y):
    # Orange diagonal stripes: work in progress.
    return (0xEF, 0x69, 0x21) if ((x + y) // 12) % 2 == 0 else (0x28, 0x31, 0x49)


def nothumbnail(x, y):
    # A grey cross on the dark ground.
    on_cross = abs(x - y * 4 // 3) < 3 or abs(x - (159 - y * 4 // 3)) < 3
    return (0x80, 0x80, 0x80) if on_cross else (0x28, 0x31, 0x49)


os.makedirs(os.path.join(HERE, "icons"), exist_ok=True)
write_png(os.path.join(HERE, "icons", "processing.png"), 160, 120, processing)
write_png(os.path.join(HERE, "icons", "nothumbnail.png"), 160, 120, nothumbnail)
