#!/usr/bin/env python3
"""Stand-in P2P rendezvous server over the reliable-UDP transport (rudp_peer.py's engine,
mode 0: it accepts every connection unencrypted).

Answers each login request 0x60001 (20-byte head, then: u32 local IPv4, u16 local port,
u16 version, u32 n, the credential of n bytes and a 0 byte, "host=...;") with the login
result 0x60002 (u32 result, u32 the IPv4 address it saw the request come from, u16 that
UDP port, u16 0, u32 registration index), reliably.

The reflect port (--reflect-port, 0 for one the system picks) is a plain UDP socket
beside it: every datagram that reaches it is reported with the address it came from,
which behind a NAT is the sender's public address, and answered with that "ip:port" as
text. A hole-punch hello sent raw from a reliable-UDP stack's socket thus shows that
stack's public address.

Usage: p2p_server.py [--bind ip] [--port n] [--refuse code] [--reflect-port n]
Prints "REFLECT <port>" when it has a reflect port, then "READY <port> <control port>",
rudp_peer.py's event lines, per login
"LOGIN from=<ip:port> local=<ip:port> credential=<text> result=<code>", and per
datagram on the reflect port "HELLO tag=<first 4 bytes, or -> from=<ip:port> len=<n>".
"""
import argparse
import socket
import struct

import rudp_peer


class Server(rudp_peer.Peer):
    def __init__(self, bind, refuse):
        super().__init__(False, False, bind)
        self.refuse = refuse
        self.index = 0

    def deliver(self, c, data):
        super().deliver(c, data)
        if len(data) < 20:
            return
        total, mtype = struct.unpack_from("<II", data, 8)
        if mtype & 0xFFFFFF != 0x60001 or len(data) < 32:
            return
        body = data[20:]
        local_ip, local_port, _, n = struct.unpack_from("<IHHI", body, 0)
        credential = body[12:12 + n].decode("latin-1")
        self.index += 1
        seen = struct.unpack("<I", socket.inet_aton(c.addr[0]))[0]
        self.out("LOGIN from=%s:%d local=%s:%d credential=%s result=%d" % (
            c.addr[0], c.addr[1], socket.inet_ntoa(struct.pack("<I", local_ip)), local_port, credential,
            self.refuse))
        reply = struct.pack("<IIHHI", self.refuse, seen, c.addr[1], 0, self.index)
        head = struct.pack("<IIIII", 0, 0, 20 + len(reply), 0x60002, 0)
        self.enqueue(c, True, head + reply)


def reflect(sock):
    """One datagram on the reflect port: report where it came from and tell the sender."""
    data, addr = sock.recvfrom(65536)
    tag = data[:4].decode("ascii") if len(data) >= 4 and data[:4].isalnum() else "-"
    text = "%s:%d" % addr
    print("HELLO tag=%s from=%s len=%d" % (tag, text, len(data)), flush=True)
    sock.sendto(text.encode(), addr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--reflect-port", type=int, default=None)
    args = ap.parse_args()
    server = Server((args.bind, args.port), args.refuse)
    if args.reflect_port is not None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.bind, args.reflect_port))
        server.out("REFLECT %d" % sock.getsockname()[1])
        server.extra_sockets[sock] = reflect
    server.run()


if __name__ == "__main__":
    main()
