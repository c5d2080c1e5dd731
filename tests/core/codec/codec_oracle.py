#!/usr/bin/env python3
"""Reference results for the codec tests, computed with Python's standard library.

Usage: codec_oracle.py OP FILE
FILE holds one input per line as hexadecimal bytes; for each input one line is
printed: "=" and the result as hexadecimal bytes, or "ERR" when the library
rejects the input. OP is one of:
  md5             hashlib.md5 digest as lower-case hex text
  b64encode       base64.b64encode
  b64decode       base64.b64decode(validate=True) (ERR on bad input)
  urlencode       urllib.parse.quote with nothing safe, then "-._~" escaped as well
  urldecode       "+" to space, then urllib.parse.unquote_to_bytes
  utf8encode      input UTF-32LE, output UTF-8
  utf8decode      input UTF-8, output UTF-32LE
  crc16           binascii.crc_hqx(data, 0) as two big-endian bytes
"""
import base64
import binascii
import hashlib
import sys
import urllib.parse


def b64decode(data):
    try:
        return base64.b64decode(data, validate=True)
    except (binascii.Error, ValueError):
        return None


def urlencode(data):
    text = urllib.parse.quote(data, safe='')
    # quote leaves the RFC 3986 unreserved marks alone; escape them as well.
    for mark in '-._~':
        text = text.replace(mark, '%%%02X' % ord(mark))
    return text.encode('ascii')


OPS = {
    'md5': lambda d: hashlib.md5(d).hexdigest().encode('ascii'),
    'b64encode': base64.b64encode,
    'b64decode': b64decode,
    'urlencode': urlencode,
    'urldecode': lambda d: urllib.parse.unquote_to_bytes(d.replace(b'+', b' ')),
    'utf8encode': lambda d: d.decode('utf-32-le').encode('utf-8'),
    'utf8decode': lambda d: d.decode('utf-8').encode('utf-32-le'),
    'crc16': lambda d: binascii.crc_hqx(d, 0).to_bytes(2, 'big'),
}


def main():
    op = OPS[sys.argv[1]]
    with open(sys.argv[2]) as f:
        for line in f:
            result = op(bytes.fromhex(line.strip()))
            print('ERR' if result is None else '=' + result.hex())
    sys.stdout.flush()


if __name__ == '__main__':
    main()
