#!/usr/bin/env python3
"""Reference planes for the screen-bitmap to I420 conversion, written from the
formulas peers decode by, step by step and without shortcuts.

Usage: i420_oracle.py i420 FILE
FILE holds one input per line as hexadecimal bytes: u32 width, u32 height
(little-endian), then width * 4 * height bitmap bytes (pixels b0 b1 b2 b3,
rows straight after each other). For each input one line is printed: "=" and
the Y, U and V planes of the (width & ~1) x (height & ~1) top-left part as
hexadecimal bytes, or "ERR" for a size below 2.

For each row i and pair of pixels (j, j+1): Y of both pixels, then chroma of
the block (i // 2, j // 2) from pixel j, overwritten from pixel j+1; the
second row of each row pair overwrites the first.
"""
import struct
import sys


def convert(data):
    width, height = struct.unpack_from('<II', data)
    pixels = data[8:]
    w, h = width & ~1, height & ~1
    if w < 2 or h < 2:
        return None
    y = bytearray(w * h)
    u = bytearray((w // 2) * (h // 2))
    v = bytearray((w // 2) * (h // 2))
    for i in range(h):
        for j in range(0, w, 2):
            for k in (j, j + 1):
                p = (i * width + k) * 4
                b1, b2, b3 = pixels[p + 1], pixels[p + 2], pixels[p + 3]
                y[i * w + k] = (30 * b3 + 59 * b2 + 11 * b1) // 100
                c = (i // 2) * (w // 2) + j // 2
                u[c] = (50 * b1 - 17 * b3 - 33 * b2 + 12800) // 100
                v[c] = (50 * b3 - 42 * b2 - 8 * b1 + 12800) // 100
    return bytes(y + u + v)


def main():
    assert sys.argv[1] == 'i420'
    with open(sys.argv[2]) as f:
        for line in f:
            result = convert(bytes.fromhex(line.strip()))
            print('ERR' if result is None else '=' + result.hex())
    sys.stdout.flush()


if __name__ == '__main__':
    main()
