#!/usr/bin/env python3
"""Writes tamber-helper.ico: the program's icon and the MSI's Add/Remove Programs icon.

An amber rounded square with a white T, at 16, 32 and 48 pixels, as 32-bit images with an
alpha channel (the form Windows Vista and later draw). Standard library only, and the output
is the same on every run, so the committed file can be checked against it:
    python3 packaging/windows/make_icon.py packaging/windows/tamber-helper.ico
"""
import struct
import sys

AMBER = (0xF2, 0xA1, 0x1F)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(x, y, size):
    """How much of pixel (x, y) the rounded square covers, 0 to 1 (4 x 4 samples)."""
    radius = size * 0.22
    inside = 0
    for sy in range(4):
        for sx in range(4):
            px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
            cx = min(max(px, radius), size - radius)
            cy = min(max(py, radius), size - radius)
            if (px - cx) ** 2 + (py - cy) ** 2 <= radius * radius:
                inside += 1
    return inside / 16


def is_letter(x, y, size):
    """The T: a bar across the upper part and a stem down the middle."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    bar = 0.22 <= u <= 0.78 and 0.22 <= v <= 0.36
    stem = 0.42 <= u <= 0.58 and 0.22 <= v <= 0.80
    return bar or stem


def image(size):
    """One icon image: BITMAPINFOHEADER, BGRA pixels bottom-up, and the 1-bit AND mask."""
    rows = []
    for y in reversed(range(size)):
        row = bytearray()
        for x in range(size):
            alpha = round(255 * coverage(x, y, size))
            r, g, b = WHITE if is_letter(x, y, size) else AMBER
            row += bytes((b, g, r, alpha))
        rows.append(bytes(row))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all drawn through the alpha channel
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         size * size * 4 + len(mask), 0, 0, 0, 0)
    return header + b"".join(rows) + mask


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
