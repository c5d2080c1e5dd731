#!/usr/bin/env python3
"""Reference for the file plugin's name codec, from Python's own codecs: a
file-system name is decoded as UTF-8 with "surrogateescape" (each byte that
is not part of valid UTF-8 becomes U+DC80..U+DCFF) and sent as UTF-16LE with
surrogate pairs; the way back is the reverse, and a lone surrogate that does
not stand for a byte has no file-system form.

Usage: name_oracle.py encode|decode FILE
FILE holds one input per line as hexadecimal bytes (encode: a name's bytes;
decode: UTF-16LE bytes). One line per input: "=" and the hexadecimal answer,
or "ERR".
"""
import sys


def encode(name):
    return name.decode("utf-8", "surrogateescape").encode("utf-16-le", "surrogatepass")


def decode(wire):
    return wire.decode("utf-16-le", "surrogatepass").encode("utf-8", "surrogateescape")


def main():
    op = {"encode": encode, "decode": decode}[sys.argv[1]]
    with open(sys.argv[2]) as table:
        for line in table:
            try:
                print("=" + op(bytes.fromhex(line.strip())).hex())
            except UnicodeError:
                print("ERR")


if __name__ == "__main__":
    main()
