#!/usr/bin/env python3
"""Stand-in of a server that speaks the binary messages and multiplexed tunnels.

Listens on 127.0.0.1 (optionally with TLS through Python's ssl), prints
"LISTEN <port>", serves one connection and reports on stdout, one line per
event, so that a test can follow it.

Wire formats (all little-endian):
  message head, 20 bytes: u32 word0, u32 value, u32 total length (head
    included), u32 type word (message type in bits 0-23), u32 word16.
  multiplex frame header, 12 bytes: u32 body length, u16 header length (12),
    u16 destination tunnel id (0 in an open request), u16 source tunnel id
    (0 in a close), u16 flag (1 open request/answer, 2 close, 3 data).

--mode messages
  Reads the client's messages and prints "GOT type=<hex> value=<hex>
  length=<n> body=<hex of the first 16 body bytes>" for each. Meanwhile sends:
  type 0x10001 body "frag" one byte per write; type 0x10002 with a 3 MiB body
  (byte i is i % 251) in 64 KiB writes; type word 0xAB010003 body "high";
  type 0x0FFFFF body "skip" (a type the client does not know); type 0x10004
  body "end"; then a head whose total length is 19 followed by 40 bytes.
  Prints "SENT" after the last write and "EOF" when the client has closed.

--mode mux
  Multiplexes the connection. Tunnels the client opens are echo tunnels:
  every data byte is sent back, in frames of at most 997 bytes taken round
  robin over all echo tunnels (so frames of different tunnels interleave);
  a close from the client prints "ECHO-CLOSED <bytes echoed>". After the
  client's first open request the peer opens --peer-tunnels tunnels of its
  own; on each it sends "ECHO" and --peer-bytes bytes in interleaved frames,
  expects them back and prints "PEER-TUNNEL-OK <i>" (or "PEER-TUNNEL-BAD
  <i>"), then closes the tunnel. It also opens one more tunnel on which it
  sends one frame of 300000 bytes starting with "HALF" followed by a frame
  "ECHO"+1000 bytes on a fresh tunnel; it prints "HALF-CLOSED" when the
  client closes the half-read tunnel and "AFTER-HALF-OK" when the tunnel
  opened after it echoes correctly. Refused opens print "REFUSED <id>".
"""

import argparse
import collections
import socket
import ssl
import struct
import threading
import time

from peer_io import Conn, listen_tcp, recv_exact, say

HEAD = struct.Struct("<IIIII")
FRAME = struct.Struct("<IHHHH")
OPEN, CLOSE, DATA = 1, 2, 3


def pattern(n):
    return bytes(i % 251 for i in range(n))


def message(type_word, body, value=0):
    return HEAD.pack(0, value, 20 + len(body), type_word, 0) + body


def serve_messages(conn):
    def reader():
        while True:
            head = recv_exact(conn, 20)
            if head is None:
                say("EOF")
                return
            _, value, length, type_word, _ = HEAD.unpack(head)
            body = recv_exact(conn, length - 20) if length > 20 else b""
            if body is None:
                say("EOF")
                return
            say("GOT type=%x value=%x length=%d body=%s" % (type_word, value, length, body[:16].hex()))

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    try:
        for b in message(0x10001, b"frag"):
            conn.sendall(bytes([b]))
            time.sleep(0.001)
        big = message(0x10002, pattern(3 << 20))
        for pos in range(0, len(big), 65536):
            conn.sendall(big[pos:pos + 65536])
        conn.sendall(message(0xAB010003, b"high"))
        conn.sendall(message(0x0FFFFF, b"skip"))
        conn.sendall(message(0x10004, b"end"))
        conn.sendall(HEAD.pack(0, 0, 19, 0x10001, 0) + b"\0" * 40)
        say("SENT")
    except OSError:
        pass
    t.join(30)


class Mux:
    """The peer's end of the multiplexed connection."""

    def __init__(self, conn, peer_tunnels, peer_bytes):
        self.conn = conn
        self.send_lock = threading.Lock()
        self.lock = threading.Condition()
        self.next_id = 100
        self.echo = {}          # own id -> [peer id, pending bytes, echoed count]
        self.own = {}           # own id -> dict(kind, peer, got, expect, index)
        self.peer_tunnels = peer_tunnels
        self.peer_bytes = peer_bytes
        self.started = False
        self.closed = False

    def send(self, flag, dst, src, body=b""):
        with self.send_lock:
            self.conn.sendall(FRAME.pack(len(body), 12, dst, src, flag) + body)

    def new_id(self):
        with self.lock:
            self.next_id += 1
            return self.next_id

    # Reading side.
    def run_reader(self):
        while True:
            header = recv_exact(self.conn, 12)
            if header is None:
                break
            length, _, dst, src, flag = FRAME.unpack(header)
            body = recv_exact(self.conn, length) if length else b""
            if body is None:
                break
            if flag == OPEN and dst == 0:
                own = self.new_id()
                with self.lock:
                    self.echo[own] = [src, bytearray(), 0]
                self.send(OPEN, src, own)
                self.start_own_tunnels()
            elif flag == OPEN:
                with self.lock:
                    t = self.own.get(dst)
                    if t:
                        t["peer"] = src
                        self.lock.notify_all()
            elif flag == DATA:
                with self.lock:
                    if dst in self.echo:
                        self.echo[dst][1] += body
                        self.lock.notify_all()
                    elif dst in self.own:
                        self.own[dst]["got"] += body
                        self.lock.notify_all()
            elif flag == CLOSE:
                with self.lock:
                    if dst in self.echo:
                        entry = self.echo.pop(dst)
                        say("ECHO-CLOSED %d" % entry[2])
                    elif dst in self.own:
                        t = self.own[dst]
                        t["closed_by_client"] = True
                        if t["kind"] == "half":
                            say("HALF-CLOSED")
                        elif t["peer"] is None:
                            say("REFUSED %d" % dst)
                        self.lock.notify_all()
        with self.lock:
            self.closed = True
            self.lock.notify_all()
        say("EOF")

    # Echo side: round robin over the echo tunnels, at most 997 bytes a frame.
    def run_echo(self):
        while True:
            with self.lock:
                while not self.closed and not any(e[1] for e in self.echo.values()):
                    self.lock.wait(0.5)
                if self.closed:
                    return
                batch = []
                for own, entry in self.echo.items():
                    if entry[1]:
                        piece = bytes(entry[1][:997])
                        del entry[1][:997]
                        entry[2] += len(piece)
                        batch.append((entry[0], own, piece))
            try:
                for peer, own, piece in batch:
                    self.send(DATA, peer, own, piece)
            except OSError:
                return

    # The peer's own tunnels.
    def start_own_tunnels(self):
        with self.lock:
            if self.started:
                return
            self.started = True
        threading.Thread(target=self.run_own, daemon=True).start()

    def open_tunnel(self, kind, index=0):
        own = self.new_id()
        with self.lock:
            self.own[own] = {"kind": kind, "peer": None, "got": bytearray(), "index": index,
                             "closed_by_client": False}
        self.send(OPEN, 0, own)
        with self.lock:
            self.lock.wait_for(lambda: self.own[own]["peer"] is not None or self.own[own]["closed_by_client"]
                               or self.closed, 20)
            return own, self.own[own]["peer"]

    def run_own(self):
        try:
            tunnels = [self.open_tunnel("echo", i) for i in range(self.peer_tunnels)]
            payloads = {own: b"ECHO" + pattern(self.peer_bytes + i) for i, (own, _) in enumerate(tunnels)}
            offsets = {own: 0 for own, _ in tunnels}
            # Interleave the frames of all tunnels.
            while any(offsets[own] < len(payloads[own]) for own, _ in tunnels):
                for own, peer in tunnels:
                    if peer is None or offsets[own] >= len(payloads[own]):
                        continue
                    piece = payloads[own][offsets[own]:offsets[own] + 1500]
                    offsets[own] += len(piece)
                    self.send(DATA, peer, own, piece)
            for i, (own, peer) in enumerate(tunnels):
                with self.lock:
                    ok = self.lock.wait_for(lambda: len(self.own[own]["got"]) >= len(payloads[own]) or self.closed, 30)
                    good = ok and bytes(self.own[own]["got"]) == payloads[own]
                say("PEER-TUNNEL-%s %d" % ("OK" if good else "BAD", i))
                if peer is not None:
                    self.send(CLOSE, peer, 0)
            # A tunnel the client closes while its frame is half read, then one after it.
            half, half_peer = self.open_tunnel("half")
            after, after_peer = self.open_tunnel("after")
            self.send(DATA, half_peer, half, b"HALF" + b"h" * (300000 - 4))
            after_payload = b"ECHO" + pattern(1000)
            self.send(DATA, after_peer, after, after_payload)
            with self.lock:
                ok = self.lock.wait_for(lambda: len(self.own[after]["got"]) >= len(after_payload) or self.closed, 30)
                good = ok and bytes(self.own[after]["got"]) == after_payload
            say("AFTER-HALF-%s" % ("OK" if good else "BAD"))
            self.send(CLOSE, after_peer, 0)
        except OSError:
            pass


def serve_mux(conn, peer_tunnels, peer_bytes):
    mux = Mux(conn, peer_tunnels, peer_bytes)
    threading.Thread(target=mux.run_echo, daemon=True).start()
    mux.run_reader()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=["messages", "mux"], required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--peer-tunnels", type=int, default=5)
    ap.add_argument("--peer-bytes", type=int, default=50000)
    args = ap.parse_args()

    listener = listen_tcp()
    say("LISTEN %d" % listener.getsockname()[1])
    listener.settimeout(30)
    conn, _ = listener.accept()
    listener.close()
    conn.settimeout(60)
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        conn = ctx.wrap_socket(conn, server_side=True)
    conn = Conn(conn)
    try:
        if args.mode == "messages":
            serve_messages(conn)
        else:
            serve_mux(conn, args.peer_tunnels, args.peer_bytes)
    finally:
        try:
            conn.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
