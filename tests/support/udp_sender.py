#!/usr/bin/env python3
"""Sends numbered UDP datagrams to 127.0.0.1:<port> for the socket-layer tests.

Usage: udp_sender.py <port> <count>
Datagram i holds the text "dgram <i> " padded with "x" to 10 + 7 * i bytes
(at most 1400). Prints "PORT <local port>" before sending and "SENT <count>"
after the last one, then exits.
"""
import socket
import sys


def main():
    port, count = int(sys.argv[1]), int(sys.argv[2])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    print("PORT %d" % s.getsockname()[1], flush=True)
    for i in range(count):
        head = ("dgram %d " % i).encode()
        size = min(10 + 7 * i, 1400)
        s.sendto(head + b"x" * max(0, size - len(head)), ("127.0.0.1", port))
    print("SENT %d" % count, flush=True)


if __name__ == "__main__":
    main()
