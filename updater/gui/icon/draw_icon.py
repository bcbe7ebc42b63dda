#!/usr/bin/env python3
"""Draws the updater's window icon (32 x 32, RGBA): a camera with a green
arrow into it, firmware going in. Writes the picture as a PNG, installed with
the program, and as run-length encoded GdkPixdata in a header, the form the
program holds it in. Only the standard library: run it again after a change
and commit both outputs.

    updater/gui/icon/draw_icon.py updater/gui/icon
"""
import math
import os
import struct
import sys
import zlib

SIZE = 32
SUB = 8  # samples per pixel side, for smooth edges


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def polygon(points):
    def inside(x, y):
        hit = False
        n = len(points)
        for i in range(n):
            ax, ay = points[i]
            bx, by = points[(i + 1) % n]
            if (ay > y) != (by > y):
                if x < ax + (y - ay) * (bx - ax) / (by - ay):
                    hit = not hit
        return hit
    return inside


def shade(top, bottom):
    """A colour that runs from `top` at y = 0 to `bottom` at y = SIZE."""
    return lambda x, y: tuple(t + (b - t) * y / SIZE for t, b in zip(top, bottom))


def flat(colour):
    return lambda x, y: colour


# Back to front: shape, colour at (x, y). Coordinates in pixels.
LAYERS = [
    # body: a dark slate box with a lighter top edge
    (rounded_rect(1.5, 9.0, 26.5, 28.5, 3.0), shade((96, 108, 128), (44, 52, 66))),
    # the sensor hood on top
    (rounded_rect(6.0, 5.5, 14.0, 10.5, 1.5), flat((70, 80, 98))),
    # lens: ring, barrel and glass with a highlight
    (circle(14.0, 18.5, 8.0), flat((210, 214, 222))),
    (circle(14.0, 18.5, 6.6), flat((28, 32, 40))),
    (circle(14.0, 18.5, 4.6), shade((70, 130, 210), (20, 50, 110))),
    (circle(12.4, 16.9, 1.5), flat((220, 236, 255))),
    # the status lamp
    (circle(20.5, 12.5, 1.3), flat((255, 190, 40))),
    # the green arrow, pointing down into the camera's corner
    (polygon([(25.5, 1.5), (29.5, 1.5), (29.5, 13.0), (31.5, 13.0),
              (27.5, 19.0), (23.5, 13.0), (25.5, 13.0)]), flat((20, 110, 30))),
    (polygon([(26.3, 2.3), (28.7, 2.3), (28.7, 13.8), (30.0, 13.8),
              (27.5, 17.6), (25.0, 13.8), (26.3, 13.8)]), shade((120, 230, 110), (40, 170, 50))),
]


def draw():
    pixels = []
    for py in range(SIZE):
        for px in range(SIZE):
            # Average the premultiplied colour of the samples.
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    x = px + (sx + 0.5) / SUB
                    y = py + (sy + 0.5) / SUB
                    colour = None
                    for inside, paint in LAYERS:
                        if inside(x, y):
                            colour = paint(x, y)
                    if colour is not None:
                        acc[0] += colour[0]
                        acc[1] += colour[1]
                        acc[2] += colour[2]
                        acc[3] += 1.0
            n = SUB * SUB
            alpha = acc[3] / n
            if acc[3] > 0:
                rgb = [c / acc[3] for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            pixels.append(tuple(int(round(v)) for v in rgb) + (int(round(alpha * 255)),))
    return pixels


def png(pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b""
    for y in range(SIZE):
        raw += b"\0" + bytes(v for p in pixels[y * SIZE:(y + 1) * SIZE] for v in p)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def pixdata(pixels):
    """GdkPixdata: magic, length, type (RGBA, 8 bits, run-length encoded),
    row stride, width, height, all big-endian, then the runs. A run byte
    with bit 7 set repeats the next pixel (byte & 127) times; otherwise that
    many pixels follow as they are. Runs do not cross rows."""
    runs = b""
    for y in range(SIZE):
        row = pixels[y * SIZE:(y + 1) * SIZE]
        i = 0
        while i < SIZE:
            same = 1
            while i + same < SIZE and same < 127 and row[i + same] == row[i]:
                same += 1
            if same >= 2:
                runs += bytes([0x80 | same]) + bytes(row[i])
                i += same
                continue
            start = i
            while i < SIZE and i - start < 127 and not (i + 1 < SIZE and row[i + 1] == row[i]):
                i += 1
            runs += bytes([i - start]) + b"".join(bytes(p) for p in row[start:i])
    kind = 0x02 | 0x00010000 | 0x02000000  # RGBA, 8-bit samples, run-length encoded
    head = struct.pack(">IIIIII", 0x47646B50, 24 + len(runs), kind, SIZE * 4, SIZE, SIZE)
    return head + runs


def header(stream):
    lines = ["// The updater's window icon as run-length encoded GdkPixdata (32 x 32 RGBA).",
             "// Written by draw_icon.py beside it, which also writes refit_icon.png: do",
             "// not edit by hand.",
             "#pragma once", "", "#include <cstdint>", "",
             "#include \"core/common/private.h\"", "",
             "namespace Quilvex2::Firmware {", "",
             "// clang-format off",
             "inline constexpr uint8_t kWindowIconPixdata[%d] = {" % len(stream)]
    for i in range(0, len(stream), 12):
        lines.append("    " + " ".join("0x%02X," % b for b in stream[i:i + 12]))
    lines += ["};", "// clang-format on", "", "}  // namespace Quilvex2::Firmware", ""]
    return "\n".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    pixels = draw()
    with open(os.path.join(out, "refit_icon.png"), "wb") as f:
        f.write(png(pixels))
    with open(os.path.join(out, "refit_icon_pixdata.h"), "w") as f:
        f.write(header(pixdata(pixels)))


if __name__ == "__main__":
    main()
