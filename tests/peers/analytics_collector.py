#!/usr/bin/env python3
"""Stand-in for the analytics collection service, and an independent builder
of the hits it expects.

serve --answer MODE
    Listens on 127.0.0.1 (a free port), prints "PORT <n>", then for every
    request it reads whole ("POST /collect HTTP/1.1 " line, headers, a body of
    Content-Length bytes) prints "HOST <Host header>" and "HIT <body>" and
    answers by MODE:
      200     "HTTP/1.1 200 OK", Content-Length 0, then closes
      204     "HTTP/1.1 204 No Content", then closes
      split   the 200 status line in two writes 300 ms apart ("HTTP/1.1 2",
              then "00 OK\\r\\n..."), then closes
      silent  never answers and keeps the connection open

hit KIND TID CID UID AN AID AV AIID ARG...
    Prints the hit a client must send for that builder (KIND one of page,
    event, transaction, item, social, exception, timing, screen), built from
    the Measurement Protocol tables with this script's own encoder: ASCII
    letters and digits pass, every other byte is "%" and two upper-case
    hexadecimal digits.
"""

import socket
import sys
import threading
import time

import http_script_server  # its HTTP message reader; the module only serves under __main__
from peer_io import say


def encode(value):
    out = []
    for b in value.encode("utf-8"):
        c = chr(b)
        if b < 128 and c.isalnum():
            out.append(c)
        else:
            out.append("%%%02X" % b)
    return "".join(out)


TABLES = {
    "page": ("pageview", ["dh", "dp", "dt"]),
    "transaction": ("transaction", ["ti", "ta", "tr", "ts", "tt", "cu"]),
    "item": ("item", ["ti", "in", "ip", "iq", "ic", "iv", "cu"]),
    "social": ("social", ["sa", "sn", "st"]),
    "exception": ("exception", ["exd", "exf"]),
    "timing": ("timing", ["utc", "utv", "utt", "utl", "dns", "pdt", "rrt", "tcp", "srt"]),
}


def build(kind, tid, cid, uid, an, aid, av, aiid, args):
    head = "v=1&tid=%s&cid=%s" % (tid, cid)
    if kind == "event":
        names = ["ec", "ea", "el", "ev", "aid", "an", "av", "aiid"]
        values = list(args) + [aid, an, av, aiid]
        return head + "&uid=" + uid + "&t=event" + "".join(
            "&%s=%s" % (n, encode(v)) for n, v in zip(names, values))
    if kind == "screen":
        names = ["an", "av", "aid", "aiid", "ul", "cd"]
        values = [an, av, aid, aiid, "", args[0]]
        return head + "&uid=" + uid + "&t=screenview" + "".join(
            "&%s=%s" % (n, encode(v)) for n, v in zip(names, values))
    t, names = TABLES[kind]
    assert len(names) == len(args), (kind, args)
    return head + "&t=" + t + "".join("&%s=%s" % (n, encode(v)) for n, v in zip(names, args))


def handle(conn, mode):
    with conn:
        request = http_script_server.read_request(conn, b"")
        if request is None:
            say("EMPTY")
            return
        head, body, _ = request
        host = ""
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "host":
                host = value.strip()
        say("HOST " + host)
        say("HIT " + body.decode("utf-8", "replace"))
        if mode == "silent":
            while conn.recv(65536):
                pass
            return
        if mode == "204":
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        elif mode == "split":
            conn.sendall(b"HTTP/1.1 2")
            time.sleep(0.3)
            conn.sendall(b"00 OK\r\nContent-Length: 0\r\n\r\n")
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def serve(mode):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("PORT %d" % srv.getsockname()[1])
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=handle, args=(conn, mode), daemon=True).start()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve" and sys.argv[2] == "--answer":
        serve(sys.argv[3])
    elif len(sys.argv) >= 10 and sys.argv[1] == "hit":
        print(build(sys.argv[2], *sys.argv[3:10], sys.argv[10:]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
