#!/usr/bin/env python3
"""Draws the Kelpford icon (a kelp frond on a sea-green tile) as RGBA PNG files.

Run by hand when the design changes; the PNGs it writes are committed.
"""
import math
import struct
import sys
import zlib


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def inside_rounded(x, y, r):
    # unit square [0,1]^2 with corner radius r
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def frond(x, y):
    # A leaf: the region between two arcs, swaying along a sine.
    t = 1 - y  # 0 at bottom, 1 at top
    if t < 0.12 or t > 0.9:
        return False
    centre = 0.5 + 0.08 * math.sin(t * 5.5)
    half = 0.17 * math.sin(math.pi * (t - 0.12) / 0.78) ** 0.8
    return abs(x - centre) <= half


def stem(x, y):
    t = 1 - y
    centre = 0.5 + 0.08 * math.sin(t * 5.5)
    return 0.08 <= t <= 0.9 and abs(x - centre) <= 0.018


def render(size):
    out = bytearray(size * size * 4)
    ss = 4
    for py in range(size):
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if not inside_rounded(x, y, 0.22):
                        continue
                    if stem(x, y):
                        c = (12, 74, 60)
                    elif frond(x, y):
                        c = (214, 242, 208)
                    else:
                        g = 0.75 + 0.25 * (1 - y)
                        c = (int(11 * g), int(128 * g), int(112 * g))
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
                    acc[3] += 255
            n = ss * ss
            i = (py * size + px) * 4
            a = acc[3] / n
            if a > 0:
                k = acc[3] / 255
                out[i:i + 4] = bytes([int(acc[0] / k), int(acc[1] / k), int(acc[2] / k), int(a)])
    return out


if __name__ == "__main__":
    for size, path in [(int(a.split(":")[0]), a.split(":")[1]) for a in sys.argv[1:]]:
        with open(path, "wb") as f:
            f.write(png(size, size, render(size)))
