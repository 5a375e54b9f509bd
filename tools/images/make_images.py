#!/usr/bin/env python3
"""Draws the Murlo bird and writes ui/bird.png and the application icons in icons/.

Run from anywhere: python3 tools/images/make_images.py
Uses the standard library only, so it runs on a bare Debian python3.

The bird is described as shapes in a unit square and rendered at each size with
supersampling, so every icon size is drawn sharp rather than scaled from another image.
"""

import math
import os
import struct
import sys
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

TEAL = (0x3A, 0xAF, 0xA9)
TEAL_SHADE = (0x2F, 0x96, 0x91)
CORAL = (0xEF, 0x7B, 0x69)
BLACK = (0x00, 0x00, 0x00)
WHITE = (0xFF, 0xFF, 0xFF)


def _in_circle(cx, cy, r):
    r2 = r * r
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r2


def _in_triangle(a, b, c):
    def edge(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = edge(a, b, x, y), edge(b, c, x, y), edge(c, a, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    return inside


# Shapes from bottom to top, in unit coordinates (0..1, y down). The face fills the square; the
# bird looks to the right, so both eyes sit right of centre and the beak points right, staying
# inside the circle the pages crop the image to.
FACE = _in_circle(0.5, 0.5, 0.5)
SHAPES = [
    (FACE, TEAL),
    # a soft shade along the lower left keeps the disc from looking flat
    (lambda x, y: FACE(x, y) and not _in_circle(0.54, 0.46, 0.5)(x, y), TEAL_SHADE),
    (_in_circle(0.445, 0.40, 0.068), BLACK),
    (_in_circle(0.685, 0.40, 0.068), BLACK),
    (_in_circle(0.465, 0.378, 0.022), WHITE),
    (_in_circle(0.705, 0.378, 0.022), WHITE),
    (_in_triangle((0.58, 0.49), (0.60, 0.63), (0.89, 0.55)), CORAL),
]


def render(size, samples=4):
    """Returns size*size RGBA pixels (bytes, rows top down), straight (not premultiplied) alpha."""
    out = bytearray(size * size * 4)
    n = samples * samples
    offsets = [((i + 0.5) / samples, (j + 0.5) / samples) for j in range(samples) for i in range(samples)]
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for ox, oy in offsets:
                x = (px + ox) / size
                y = (py + oy) / size
                colour = None
                for inside, c in SHAPES:
                    if inside(x, y):
                        colour = c
                if colour is not None:
                    r += colour[0]
                    g += colour[1]
                    b += colour[2]
                    a += 1.0
            i = (py * size + px) * 4
            if a > 0:
                out[i] = round(r / a)
                out[i + 1] = round(g / a)
                out[i + 2] = round(b / a)
                out[i + 3] = round(255 * a / n)
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    stride = size * 4
    for y in range(size):
        raw.append(0)  # filter: none
        raw += rgba[y * stride:(y + 1) * stride]
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def dib(size, rgba):
    """A 32-bit BGRA icon image with its AND mask, as an .ico entry stores it."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in range(size - 1, -1, -1):  # bottom-up
        for x in range(size):
            i = (y * size + x) * 4
            r, g, b, a = rgba[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        row = bytearray(mask_stride)
        for x in range(size):
            if rgba[(y * size + x) * 4 + 3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: list of (size, rgba), smallest first."""
    count = len(images)
    head = struct.pack("<HHH", 0, 1, count)
    entries = b""
    blobs = b""
    offset = 6 + 16 * count
    for size, rgba in images:
        data = dib(size, rgba)
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return head + entries + blobs


def icns(elements):
    """elements: list of (four-letter type, png bytes)."""
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    full = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)
    print("wrote", path, len(data), "bytes")


def main():
    sizes = [16, 24, 32, 48, 64, 128, 256]
    drawn = {s: render(s, 8 if s <= 32 else 4) for s in sizes}
    pngs = {s: png(s, drawn[s]) for s in sizes}

    write("ui/bird.png", pngs[128])
    write("icons/32x32.png", pngs[32])
    write("icons/128x128.png", pngs[128])
    write("icons/128x128@2x.png", pngs[256])
    write("icons/icon.ico", ico([(s, drawn[s]) for s in (16, 24, 32, 48, 64, 256)]))
    write("icons/icon.icns", icns([
        (b"icp4", pngs[16]),
        (b"icp5", pngs[32]),
        (b"ic11", pngs[32]),
        (b"icp6", pngs[64]),
        (b"ic12", pngs[64]),
        (b"ic07", pngs[128]),
        (b"ic08", pngs[256]),
        (b"ic13", pngs[256]),
    ]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
