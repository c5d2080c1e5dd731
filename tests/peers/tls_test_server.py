#!/usr/bin/env python3
"""A TLS server (Python's ssl module) for the misbehaving-peer cases of the
TLS stream tests. It speaks TLS 1.2 server side on 127.0.0.1 over one
connection and then ends.

Usage: tls_test_server.py MODE CERT KEY

It listens on an ephemeral port of 127.0.0.1 and prints "PORT <n>" once
ready. Modes:
  abort        reads the client's first bytes (its ClientHello), then closes
               the connection without answering;
  close_notify completes the handshake, sends b"bye", then sends a TLS
               close_notify and keeps the TCP connection open (up to 30 s, or
               until the client closes it), so only close_notify ends it;
  trickle      runs the whole session through memory buffers and writes every
               byte it sends as its own TCP segment: the handshake, then
               b"trickled-hello", then an echo of whatever plaintext arrives
               until the client closes.
Every wait is bounded (30 s).
"""

import socket
import ssl
import sys
import time

from peer_io import listen_tcp

LIMIT_S = 30


def listen():
    srv = listen_tcp()
    srv.settimeout(LIMIT_S)
    print("PORT %d" % srv.getsockname()[1], flush=True)
    conn, _ = srv.accept()
    srv.close()
    conn.settimeout(LIMIT_S)
    return conn


def context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def abort(conn, _ctx):
    conn.recv(4096)
    conn.close()


def close_notify(conn, ctx):
    tls = ctx.wrap_socket(conn, server_side=True)
    tls.sendall(b"bye")
    raw = tls.unwrap()  # sends close_notify and waits for the client's (or its close)
    raw.settimeout(LIMIT_S)
    try:
        while raw.recv(4096):
            pass
    except OSError:
        pass
    raw.close()


def trickle(conn, ctx):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    incoming = ssl.MemoryBIO()
    outgoing = ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)

    def flush():
        data = outgoing.read()
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.0005)

    def fill():
        data = conn.recv(4096)
        if not data:
            return False
        incoming.write(data)
        return True

    deadline = time.time() + LIMIT_S
    while time.time() < deadline:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            if not fill():
                return
    flush()
    obj.write(b"trickled-hello")
    flush()
    while time.time() < deadline:
        try:
            data = obj.read(4096)
        except ssl.SSLWantReadError:
            if not fill():
                return
            continue
        except (ssl.SSLZeroReturnError, ssl.SSLError):
            return
        if not data:
            return
        obj.write(data)
        flush()


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    ctx = context(cert, key)
    conn = listen()
    try:
        {"abort": abort, "close_notify": close_notify, "trickle": trickle}[mode](conn, ctx)
    except (OSError, ssl.SSLError):
        pass


if __name__ == "__main__":
    main()
