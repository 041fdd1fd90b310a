#!/usr/bin/env python3
"""Draws the Kelpford icon as RGBA PNG files: a dark navy rounded square with a glowing
cyan-to-blue S-shaped circuit trace, ending in two ring nodes, wound around a lightning bolt.

Run by hand when the design changes; the PNGs it writes are committed.
Usage: make_icon.py SIZE:PATH [SIZE:PATH ...]
"""
import math
import struct
import sys
import zlib

NAVY = (8, 14, 28)
CYAN = (0, 236, 255)
BLUE = (46, 92, 255)
BOLT = (236, 250, 255)

# The trace, in unit coordinates: from the upper-right node, left, down round the bolt,
# right across, down and back left to the lower-left node (45-degree circuit corners).
TRACE = [(0.69, 0.255), (0.42, 0.255), (0.31, 0.365), (0.31, 0.43), (0.38, 0.50), (0.62, 0.50),
         (0.69, 0.57), (0.69, 0.635), (0.58, 0.745), (0.31, 0.745)]
NODES = [(0.745, 0.255), (0.255, 0.745)]  # rings at both ends of the trace
BOLT_POLY = [(0.545, 0.30), (0.405, 0.53), (0.49, 0.53), (0.445, 0.70), (0.60, 0.455), (0.515, 0.455),
             (0.575, 0.30)]


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    qx, qy = ax + t * dx, ay + t * dy
    return math.hypot(px - qx, py - qy), t


def trace_info(px, py):
    """Distance to the trace and how far along it (0 at the upper right, 1 at the lower left)."""
    best, along = 9.0, 0.0
    lengths = [math.hypot(b[0] - a[0], b[1] - a[1]) for a, b in zip(TRACE, TRACE[1:])]
    total = sum(lengths)
    run = 0.0
    for (a, b), ln in zip(zip(TRACE, TRACE[1:]), lengths):
        d, t = seg_dist(px, py, a[0], a[1], b[0], b[1])
        if d < best:
            best, along = d, (run + t * ln) / total
        run += ln
    return best, along


def poly_signed_dist(px, py, poly):
    inside = False
    dmin = 9.0
    n = len(poly)
    for i in range(n):
        ax, ay = poly[i]
        bx, by = poly[(i + 1) % n]
        d, _ = seg_dist(px, py, ax, ay, bx, by)
        dmin = min(dmin, d)
        if (ay > py) != (by > py) and px < (bx - ax) * (py - ay) / (by - ay) + ax:
            inside = not inside
    return -dmin if inside else dmin


def rounded_square_dist(px, py, r):
    cx = min(max(px, r), 1 - r)
    cy = min(max(py, r), 1 - r)
    if px == cx and py == cy:
        return -min(px, py, 1 - px, 1 - py)
    return math.hypot(px - cx, py - cy) - r


def cover(d, aa):
    """Coverage of a shape at signed distance d (negative inside) with an edge of width aa."""
    return max(0.0, min(1.0, 0.5 - d / aa))


def mix(c1, c2, t):
    return tuple(c1[i] + (c2[i] - c1[i]) * t for i in range(3))


def over(dst, src, a):
    return tuple(dst[i] * (1 - a) + src[i] * a for i in range(3))


def render(size):
    out = bytearray(size * size * 4)
    aa = 1.2 / size
    width = 0.030  # half width of the trace
    for py_i in range(size):
        py = (py_i + 0.5) / size
        for px_i in range(size):
            px = (px_i + 0.5) / size
            base_a = cover(rounded_square_dist(px, py, 210 / 1024), aa)
            if base_a <= 0:
                continue
            col = NAVY
            d, along = trace_info(px, py)
            for nx, ny in NODES:
                dn = abs(math.hypot(px - nx, py - ny) - 0.045) - 0.018
                if dn < d - width:
                    d = dn + width
                    along = 0.0 if (nx, ny) == NODES[0] else 1.0
            tint = mix(CYAN, BLUE, along)
            # Glow first, then the trace itself on top.
            glow = math.exp(-max(0.0, d - width) / 0.035) * 0.45
            col = over(col, tint, glow)
            col = over(col, tint, cover(d - width, aa))
            # The bolt sits over the trace with a dark rim, so the trace winds behind it.
            db = poly_signed_dist(px, py, BOLT_POLY)
            col = over(col, NAVY, cover(db - 0.022, aa))
            col = over(col, BOLT, cover(db, aa))
            i = (py_i * size + px_i) * 4
            out[i:i + 4] = bytes([int(round(col[0])), int(round(col[1])), int(round(col[2])), int(round(base_a * 255))])
    return out


if __name__ == "__main__":
    for arg in sys.argv[1:]:
        size, path = arg.split(":", 1)
        size = int(size)
        with open(path, "wb") as f:
            f.write(png(size, size, render(size)))
