#!/usr/bin/env python3
"""Draws the tool's two icons (a stylised mouse) as PNG files; standard library only.

arvex-128.png: the window icon (resource 128), 48 x 48.
arvex-130.png: the product picture (resource 130), 128 x 128.
hicolor/NxN/apps/arvex-firmware-update.png: the installed application icon, in the sizes
desktops look for.
"""
import os
import math
import struct
import zlib


def png(path, size, pixel):
    rows = b""
    for y in range(size):
        rows += b"\x00" + b"".join(bytes(pixel(x + 0.5, y + 0.5, size)) for x in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def mouse(x, y, size):
    # Normalised coordinates, the body an upright ellipse.
    u = (x / size - 0.5) / 0.34
    v = (y / size - 0.52) / 0.45
    r = u * u + v * v
    if r > 1.0:
        return (0, 0, 0, 0)
    edge = max(0.0, min(1.0, (1.0 - r) * size / 6))
    alpha = int(255 * edge)
    # Button split and the scroll wheel.
    if v < -0.1 and abs(u) < 0.035:
        return (20, 24, 32, alpha)
    if -0.62 < v < -0.32 and abs(u) < 0.11:
        return (255, 120, 40, alpha)
    if v < -0.1 and abs(v + 0.1) < 0.03:
        return (20, 24, 32, alpha)
    shade = int(70 + 60 * (1 - math.sqrt(r)))
    return (shade // 2, shade // 2 + 10, shade + 40, alpha)


png("arvex-128.png", 48, mouse)
png("arvex-130.png", 128, mouse)
for size in (16, 22, 24, 32, 48, 64, 128, 256):
    folder = "hicolor/%dx%d/apps" % (size, size)
    os.makedirs(folder, exist_ok=True)
    png(folder + "/arvex-firmware-update.png", size, mouse)
