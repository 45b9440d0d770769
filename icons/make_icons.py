#!/usr/bin/env python3
"""Draws the Brivana icon (a rounded terracotta square with a white ring and dot)
and writes the PNG sizes and the raw 32x32 RGBA window icon."""
import math
import struct
import zlib
from pathlib import Path

BRAND = (0xB8, 0x4F, 0x2E)
HERE = Path(__file__).resolve().parent


def coverage(fn, x, y, samples=4):
    hit = 0
    for i in range(samples):
        for j in range(samples):
            if fn(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hit += 1
    return hit / (samples * samples)


def draw(size):
    s = float(size)
    r = s * 0.22  # corner radius

    def in_square(px, py):
        cx = min(max(px, r), s - r)
        cy = min(max(py, r), s - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r

    def in_mark(px, py):
        d = math.hypot(px - s / 2, py - s / 2)
        ring = s * 0.26 <= d <= s * 0.34
        dot = d <= s * 0.11
        return ring or dot

    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            a = coverage(in_square, x, y)
            m = coverage(in_mark, x, y)
            rgb = [round(BRAND[k] * (1 - m) + 255 * m) for k in range(3)]
            pixels += bytes(rgb + [round(255 * a)])
    return bytes(pixels)


def png(size, rgba):
    raw = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for size in (32, 64, 128, 256, 512):
        rgba = draw(size)
        (HERE / f"brivana-{size}.png").write_bytes(png(size, rgba))
        if size == 32:
            (HERE / "window-icon-32.rgba").write_bytes(rgba)


if __name__ == "__main__":
    main()
