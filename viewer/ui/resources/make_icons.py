#!/usr/bin/python3
"""Draws the icons of the main window's actions, the share bar and the colour field.

Run from this folder; writes UI/icons/. Standard library only. The layout
icons are SVG text; the others are PNG images drawn pixel by pixel with 4 x 4
supersampling.
"""
import math
import os
import struct
import zlib

ORANGE = (0xEF, 0x69, 0x21)
BLUE = (0x28, 0x31, 0x49)
LIGHT = (0xDB, 0xED, 0xF3)
WHITE = (0xFF, 0xFF, 0xFF)
FB_BLUE = (0x3B, 0x59, 0x98)
SF_BLUE = (0x1C, 0xAA, 0xD9)
GREEN = (0x3C, 0xB3, 0x71)


def write_png(path, size, shade):
    """shade(x, y) -> (r, g, b, a) with a in 0..1, for x, y in 0..1 (y down)."""
    ss = 4
    raw = bytearray()
    for py in range(size):
        raw.append(0)
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(ss):
                for sx in range(ss):
                    r, g, b, a = shade((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = ss * ss
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            raw.extend(bytes(rgb + [int(round(alpha * 255))]))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def layers(*parts):
    """Later parts paint over earlier ones; each part is (test(x, y), colour)."""
    def shade(x, y):
        for test, colour in reversed(parts):
            if test(x, y):
                return colour + (1.0,)
        return (0, 0, 0, 0.0)
    return shade


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x <= x1 and y0 <= y <= y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r0, r1):
    return lambda x, y: r0 * r0 <= (x - cx) ** 2 + (y - cy) ** 2 <= r1 * r1


def segment(ax, ay, bx, by, width):
    def test(x, y):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2
    return test


def polygon(points):
    def test(x, y):
        inside = False
        n = len(points)
        for i in range(n):
            (x0, y0), (x1, y1) = points[i], points[(i + 1) % n]
            if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                inside = not inside
        return inside
    return test


def union(*tests):
    return lambda x, y: any(t(x, y) for t in tests)


# Open: a folder with its flap raised.
open_icon = layers(
    (polygon([(0.08, 0.25), (0.38, 0.25), (0.45, 0.33), (0.85, 0.33), (0.85, 0.82), (0.08, 0.82)]), ORANGE),
    (polygon([(0.2, 0.45), (0.95, 0.45), (0.82, 0.82), (0.08, 0.82)]), LIGHT),
)

# Save As: a floppy disk.
save_icon = layers(
    (polygon([(0.12, 0.12), (0.75, 0.12), (0.88, 0.25), (0.88, 0.88), (0.12, 0.88)]), ORANGE),
    (rect(0.27, 0.12, 0.68, 0.38), LIGHT),
    (rect(0.54, 0.16, 0.63, 0.34), BLUE),
    (rect(0.24, 0.55, 0.76, 0.88), LIGHT),
)

# Reset: a blank page with a folded corner.
new_icon = layers(
    (polygon([(0.2, 0.08), (0.62, 0.08), (0.82, 0.28), (0.82, 0.92), (0.2, 0.92)]), LIGHT),
    (polygon([(0.62, 0.08), (0.82, 0.28), (0.62, 0.28)]), ORANGE),
)

# Collection: a stack of pictures.
gallery_icon = layers(
    (rect(0.22, 0.12, 0.92, 0.7), ORANGE),
    (rect(0.08, 0.28, 0.78, 0.88), LIGHT),
    (polygon([(0.14, 0.82), (0.36, 0.52), (0.52, 0.72), (0.6, 0.62), (0.72, 0.82)]), BLUE),
    (circle(0.6, 0.42, 0.07), ORANGE),
)

# P3D: an orange cube seen from a corner, on a dark tile.
def cube(cx, cy, s, top, left, right):
    t = (cx, cy - s)
    return [
        (polygon([t, (cx + s * 0.87, cy - s / 2), (cx, cy), (cx - s * 0.87, cy - s / 2)]), top),
        (polygon([(cx - s * 0.87, cy - s / 2), (cx, cy), (cx, cy + s), (cx - s * 0.87, cy + s / 2)]), left),
        (polygon([(cx, cy), (cx + s * 0.87, cy - s / 2), (cx + s * 0.87, cy + s / 2), (cx, cy + s)]), right),
    ]


p3d_icon = layers((circle(0.5, 0.5, 0.48), BLUE), *cube(0.5, 0.52, 0.34, (0xF6, 0x9A, 0x62), ORANGE, (0xB8, 0x4B, 0x12)))

# Sketchfab: a light cube inside a ring on the service's blue.
sketchfab_icon = layers(
    (circle(0.5, 0.5, 0.48), SF_BLUE),
    (ring(0.5, 0.5, 0.36, 0.42), WHITE),
    *cube(0.5, 0.52, 0.24, WHITE, LIGHT, (0xA8, 0xC8, 0xD8)),
)

# Facebook: the letter f on the service's blue.
facebook_icon = layers(
    (rect(0.06, 0.06, 0.94, 0.94), FB_BLUE),
    (rect(0.46, 0.3, 0.59, 0.94), WHITE),
    (rect(0.34, 0.45, 0.72, 0.55), WHITE),
    (rect(0.52, 0.17, 0.76, 0.28), WHITE),
    (circle(0.53, 0.3, 0.13), WHITE),
    (circle(0.59, 0.41, 0.07), FB_BLUE),
    (rect(0.59, 0.28, 0.72, 0.45), FB_BLUE),
)


# Colour picker: a colour wheel.
def wheel(x, y):
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r > 0.46:
        return (0, 0, 0, 0.0)
    h = (math.atan2(dy, dx) / (2 * math.pi)) % 1.0
    s = min(1.0, r / 0.46)
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = 1 - s, 1 - s * f, 1 - s * (1 - f)
    rgb = [(1, t, p), (q, 1, p), (p, 1, t), (p, q, 1), (t, p, 1), (1, p, q)][i]
    return tuple(int(255 * c) for c in rgb) + (1.0,)


write_png("UI/icons/open.png", 32, open_icon)
write_png("UI/icons/save.png", 32, save_icon)
write_png("UI/icons/new.png", 32, new_icon)
write_png("UI/icons/gallery.png", 32, gallery_icon)
write_png("UI/icons/p3din.png", 64, p3d_icon)
write_png("UI/icons/sketchfab.png", 64, sketchfab_icon)
write_png("UI/icons/facebook.png", 32, facebook_icon)
write_png("UI/icons/color.png", 32, wheel)


def svg(path, cells):
    body = "".join(
        f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="1" fill="#283149" stroke="#EF6921" stroke-width="1.5"/>'
        for x, y, w, h in cells)
    with open(path, "w") as f:
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">' + body + "</svg>\n")


svg("UI/icons/LayoutSingle.svg", [(2, 2, 20, 20)])
svg("UI/icons/LayoutTwin.svg", [(2, 2, 9, 20), (13, 2, 9, 20)])
svg("UI/icons/LayoutQuad.svg", [(2, 2, 9, 9), (13, 2, 9, 9), (2, 13, 9, 9), (13, 13, 9, 9)])
