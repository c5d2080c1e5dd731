#!/usr/bin/env python3
"""Stand-in P2P rendezvous server over the reliable-UDP transport (rudp_peer.py's engine,
mode 0: it accepts every connection unencrypted).

Answers each login request 0x60001 (20-byte head, then: u32 local IPv4, u16 local port,
u16 version, u32 n, the credential of n bytes and a 0 byte, "host=...;") with the login
result 0x60002 (u32 result, u32 the IPv4 address it saw the request come from, u16 that
UDP port, u16 0, u32 registration index), reliably.

TCP side (--tcp-port n, 0 for one the system picks; with --tcp-tls CERT KEY the host's
connections are TLS; prints "TCP <port> <control port>" before READY): each connection
first carries the text preamble "POST remote <version>\r\nHost: <server>\r\n\r\n",
printed as "TCP-PREAMBLE <first line>" and "TCP-HOST <second line>", then 20-byte-head
messages. A login 0x60001 is printed as "TCP-LOGIN word=<head bytes 4-7, hex> local=<ip>
udp_port=<n> magic=<n> credential=<text> tail=<text>" and answered by --tcp-reply: "ok"
(result 0, the address and port the connection came from, index --tcp-index, default
81), a number (that result), "short" (a 15-byte body), "none" (no answer) or "twice" (two
ok answers). Answers to forward-tunnel requests 0xF01001 print "TCP-TUNNEL-ANSWER <u32>";
the end of a connection "TCP-CLOSED <ip:port>". The TCP control port takes one line per
connection and answers "OK" or "ERR ...", acting on the newest host connection: "tunnel
<hex body>" sends a forward-tunnel request 0xF01000 with that body, "close" closes it.

The reflect port (--reflect-port, 0 for one the system picks) is a plain UDP socket
beside it: every datagram that reaches it is reported with the address it came from,
which behind a NAT is the sender's public address, and answered with that "ip:port" as
text. A hole-punch hello sent raw from a reliable-UDP stack's socket thus shows that
stack's public address.

How the login result is given is scripted (--answer, or the "answer" command for the
logins that follow): "ok" the 16 bytes above, "short" only 15 of them, "none" nothing,
"twice" the result two times. The index counts logins from --index (default 1).

Usage: p2p_server.py [--bind ip] [--port n] [--refuse code] [--reflect-port n]
                     [--answer ok|short|none|twice] [--index n]
Prints "REFLECT <port>" when it has a reflect port, then "READY <port> <control port>",
rudp_peer.py's event lines, per login
"LOGIN id=<connection> from=<ip:port> local=<ip:port> credential=<text> result=<code>
host=<the text after "host=" behind the credential> hex=<whole message>", and per
datagram on the reflect port "HELLO tag=<first 4 bytes, or -> from=<ip:port> len=<n>".
Messages from the host besides the login: "P2PREPLY id=<c> len=<body length> hex=<body>"
for 0x30012, "TUNNELANSWER id=<c> value=<head word at 4> result=<i32>" for 0xF01001,
"MESSAGE id=<c> type=<hex> len=<body length>" for any other.

A controller asks for a path to a logged-on host with a text datagram on the same UDP
port, "P2PREQ <index> <local ip> <local port>", from the socket it will connect from:
the server sends the host registered under that index the P2P request 0x30011 with the
address the datagram came from (the controller's public address) and the local one,
prints "P2PREQ index=<i> from=<ip:port> local=<ip:port> host=<connection>", and once
the host's reply 0x30012 is in answers the controller with the datagram "P2PANSWER
public=<host public ip:port> local=<host local ip:port> you=<controller public
ip:port>", taken from the reply ("P2PANSWER none" at once when no host is logged on
under the index).

Commands (rudp_peer.py's, and):
  answer <ok|short|none|twice> [result] [index]   how the next logins are answered
  p2preq <id> <public ip> <public port> <local ip> <local port> [length]
      a controller's P2P request 0x30011: tag "reqtag01", echo words 0x11111111 and
      0x22222222, the addresses; cut or padded with zeros to length (default 32)
  rule <id> <relay ip> <relay udp port> <36-byte block as hex> [length]
      a forward rule 0x30019 (48 bytes: zeros, the relay's address at 4, its port
      at 10, the block at 12), cut or padded to length
  tunnel <id> <length> <server> <query> [token]
      a forward-tunnel request 0xF01000: 64-byte fields server, query, controller
      ("-"), token (only when length reaches 256), zero padded to length; a text
      written "hex:<bytes>" is those bytes
"""
import argparse
import binascii
import socket
import struct

import rudp_peer


def message(mtype, body, value=0):
    """A message: the 20-byte head (u32 0, u32 value, u32 total length, u32 type, u32 0) and body."""
    return struct.pack("<IIIII", 0, value, 20 + len(body), mtype, 0) + body


def sized(body, length):
    return body[:length] + b"\0" * max(0, length - len(body))


def p2p_request(public_ip, public_port, local_ip, local_port, length=32):
    """A controller's P2P request body: tag "reqtag01", echo words 0x11111111 and
    0x22222222, the public and local address, cut or zero padded to length."""
    body = (b"reqtag01" + struct.pack("<II", 0x11111111, 0x22222222) + socket.inet_aton(public_ip) +
            struct.pack("<HH", public_port, 0) + socket.inet_aton(local_ip) + struct.pack("<HH", local_port, 0))
    return sized(body, length)


def field(text, size=64):
    raw = binascii.unhexlify(text[4:]) if text.startswith("hex:") else text.encode("latin-1")
    return sized(raw, size)


class Server(rudp_peer.Peer):
    def __init__(self, bind, refuse, answer="ok", index=1):
        super().__init__(False, False, bind)
        self.refuse = refuse
        self.answer = answer
        self.index = index - 1
        self.by_index = {}  # registration index -> connection of the host it was given to
        self.asking = {}  # host connection id -> the controller's address waiting for its reply

    def deliver(self, c, data):
        super().deliver(c, data)
        if len(data) < 20:
            return
        total, mtype = struct.unpack_from("<II", data, 8)
        mtype &= 0xFFFFFF
        body = data[20:total] if 20 <= total <= len(data) else data[20:]
        if mtype == 0x60001 and len(body) >= 12:
            self.on_login(c, data, body)
        elif mtype == 0x30012:
            self.out("P2PREPLY id=%d len=%d hex=%s" % (c.id, len(body), binascii.hexlify(body).decode()))
            controller = self.asking.pop(c.id, None)
            if controller is not None and len(body) >= 34:
                public = "%s:%d" % (socket.inet_ntoa(body[20:24]), struct.unpack_from("<H", body, 24)[0])
                local = "%s:%d" % (socket.inet_ntoa(body[28:32]), struct.unpack_from("<H", body, 32)[0])
                text = "P2PANSWER public=%s local=%s you=%s:%d" % (public, local, controller[0], controller[1])
                self.sock.sendto(text.encode(), controller)
        elif mtype == 0xF01001:
            result = struct.unpack_from("<i", body, 0)[0] if len(body) >= 4 else "none"
            self.out("TUNNELANSWER id=%d value=0x%x result=%d" % (
                c.id, struct.unpack_from("<I", data, 4)[0], result))
        else:
            self.out("MESSAGE id=%d type=0x%x len=%d" % (c.id, mtype, len(body)))

    def on_login(self, c, data, body):
        local_ip, local_port, _, n = struct.unpack_from("<IHHI", body, 0)
        credential = body[12:12 + n].decode("latin-1")
        host = body[12 + n + 1:].decode("latin-1")
        host = host[5:] if host.startswith("host=") else host
        self.index += 1
        self.by_index[self.index] = c
        seen = struct.unpack("<I", socket.inet_aton(c.addr[0]))[0]
        self.out("LOGIN id=%d from=%s:%d local=%s:%d credential=%s result=%d host=%s hex=%s" % (
            c.id, c.addr[0], c.addr[1], socket.inet_ntoa(struct.pack("<I", local_ip)), local_port, credential,
            self.refuse, host, binascii.hexlify(data).decode()))
        reply = struct.pack("<IIHHI", self.refuse, seen, c.addr[1], 0, self.index)
        if self.answer == "none":
            return
        if self.answer == "short":
            reply = reply[:15]
        for _ in range(2 if self.answer == "twice" else 1):
            self.enqueue(c, True, message(0x60002, reply))

    def on_foreign(self, data, addr):
        words = data.split()
        if words[:1] != [b"P2PREQ"] or len(words) != 4:
            super().on_foreign(data, addr)
            return
        index = int(words[1])
        c = self.by_index.get(index)
        if c is None or self.conns.get(c.id) is not c:
            self.out("P2PREQ index=%d from=%s:%d host=none" % (index, addr[0], addr[1]))
            self.sock.sendto(b"P2PANSWER none", addr)
            return
        local_ip, local_port = words[2].decode(), int(words[3])
        self.out("P2PREQ index=%d from=%s:%d local=%s:%d host=%d" % (index, addr[0], addr[1], local_ip, local_port,
                                                                     c.id))
        self.asking[c.id] = addr
        self.enqueue(c, True, message(0x30011, p2p_request(addr[0], addr[1], local_ip, local_port)))

    def command(self, text):
        w = text.split()
        if not w:
            return "ERR empty"
        if w[0] == "answer":
            self.answer = w[1]
            if len(w) > 2:
                self.refuse = int(w[2], 0)
            if len(w) > 3:
                self.index = int(w[3]) - 1
            return "OK"
        if w[0] == "p2preq":
            c = self.conns[int(w[1])]
            body = p2p_request(w[2], int(w[3]), w[4], int(w[5]), int(w[6]) if len(w) > 6 else 32)
            self.enqueue(c, True, message(0x30011, body))
            return "OK"
        if w[0] == "rule":
            c = self.conns[int(w[1])]
            block = binascii.unhexlify(w[4])
            body = (b"\0" * 4 + socket.inet_aton(w[2]) + b"\0\0" + struct.pack("<H", int(w[3])) +
                    sized(block, 36))
            self.enqueue(c, True, message(0x30019, sized(body, int(w[5]) if len(w) > 5 else 48)))
            return "OK"
        if w[0] == "tunnel":
            c = self.conns[int(w[1])]
            length = int(w[2])
            body = field(w[3]) + field(w[4]) + field("-")
            if length >= 256:
                body += field(w[5] if len(w) > 5 else "")
            self.enqueue(c, True, message(0xF01000, sized(body, length)))
            return "OK"
        return super().command(text)


def reflect(sock):
    """One datagram on the reflect port: report where it came from and tell the sender."""
    data, addr = sock.recvfrom(65536)
    tag = data[:4].decode("ascii") if len(data) >= 4 and data[:4].isalnum() else "-"
    text = "%s:%d" % addr
    print("HELLO tag=%s from=%s len=%d" % (tag, text, len(data)), flush=True)
    sock.sendto(text.encode(), addr)


# The TCP side's own imports.
import binascii  # noqa: E402
import ssl  # noqa: E402
import threading  # noqa: E402

from peer_io import listen_tcp, recv_http_head, say  # noqa: E402


class TcpSide:
    """The TCP (plain or TLS) logon side: preamble, login and result, tunnel requests."""

    def __init__(self, bind, port, tls, reply, index):
        self.listener = listen_tcp(port, 16, bind)
        self.control = listen_tcp(0, 16, bind)
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(tls[0], tls[1])
        self.reply = reply
        self.index = index
        self.lock = threading.Lock()
        self.newest = None

    def start(self):
        say("TCP %d %d" % (self.listener.getsockname()[1], self.control.getsockname()[1]))
        threading.Thread(target=self.accept_loop, args=(self.listener, self.serve), daemon=True).start()
        threading.Thread(target=self.accept_loop, args=(self.control, self.command), daemon=True).start()

    @staticmethod
    def accept_loop(listener, action):
        while True:
            sock, addr = listener.accept()
            threading.Thread(target=action, args=(sock, addr), daemon=True).start()

    def send(self, sock, mtype, body):
        head = struct.pack("<IHHIII", 0, 0x1040, 0, 20 + len(body), mtype, 0)
        with self.lock:
            sock.sendall(head + body)

    def login_answers(self, addr):
        seen = struct.unpack("<I", socket.inet_aton(addr[0]))[0]
        ok = struct.pack("<IIHHI", 0, seen, addr[1], 0, self.index)
        if self.reply == "ok":
            return [ok]
        if self.reply == "twice":
            return [ok, ok]
        if self.reply == "short":
            return [ok[:15]]
        if self.reply == "none":
            return []
        return [struct.pack("<IIHHI", int(self.reply, 0), seen, addr[1], 0, self.index)]

    def serve(self, raw, addr):
        sock = raw
        try:
            if self.context:
                sock = self.context.wrap_socket(raw, server_side=True)
            head, rest = recv_http_head(sock)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            say("TCP-PREAMBLE %s" % lines[0])
            say("TCP-HOST %s" % lines[1])
            with self.lock:
                self.newest = sock
            pending = rest
            while True:
                while len(pending) < 20:
                    more = sock.recv(65536)
                    if not more:
                        return
                    pending += more
                _, word, _, total, mtype, _ = struct.unpack_from("<IHHIII", pending, 0)
                while len(pending) < total:
                    more = sock.recv(65536)
                    if not more:
                        return
                    pending += more
                body, pending = pending[20:total], pending[total:]
                self.on_message(sock, addr, word, mtype & 0xFFFFFF, body)
        except (OSError, ssl.SSLError, struct.error):
            pass
        finally:
            say("TCP-CLOSED %s:%d" % addr)
            sock.close()

    def on_message(self, sock, addr, word, mtype, body):
        if mtype == 0x60001 and len(body) >= 12:
            local_ip, udp_port, magic, n = struct.unpack_from("<IHHI", body, 0)
            credential = body[12:12 + n].decode("latin-1")
            host = body[13 + n:].decode("latin-1")
            say("TCP-LOGIN word=%04x local=%s udp_port=%d magic=%d credential=%s tail=%s" % (
                word, socket.inet_ntoa(struct.pack("<I", local_ip)), udp_port, magic, credential, host))
            for answer in self.login_answers(addr):
                self.send(sock, 0x60002, answer)
        elif mtype == 0xF01001 and len(body) >= 4:
            say("TCP-TUNNEL-ANSWER %d" % struct.unpack_from("<I", body, 0)[0])

    def command(self, sock, _addr):
        with sock:
            line = sock.makefile("r").readline().split()
            with self.lock:
                target = self.newest
            try:
                if not line or target is None:
                    raise ValueError("no connection")
                if line[0] == "tunnel":
                    self.send(target, 0xF01000, binascii.unhexlify(line[1]))
                elif line[0] == "close":
                    target.shutdown(socket.SHUT_RDWR)
                else:
                    raise ValueError("unknown")
                sock.sendall(b"OK\n")
            except (ValueError, IndexError, OSError, binascii.Error) as e:
                sock.sendall(("ERR %s\n" % e).encode())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tcp-port", type=int, default=None)
    ap.add_argument("--tcp-tls", nargs=2, default=None)
    ap.add_argument("--tcp-reply", default="ok")
    ap.add_argument("--tcp-index", type=int, default=81)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--reflect-port", type=int, default=None)
    ap.add_argument("--answer", default="ok", choices=["ok", "short", "none", "twice"])
    ap.add_argument("--index", type=int, default=1)
    args = ap.parse_args()
    server = Server((args.bind, args.port), args.refuse, args.answer, args.index)
    if args.reflect_port is not None:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.bind, args.reflect_port))
        server.out("REFLECT %d" % sock.getsockname()[1])
        server.extra_sockets[sock] = reflect
    if args.tcp_port is not None:
        TcpSide(args.bind, args.tcp_port, args.tcp_tls, args.tcp_reply, args.tcp_index).start()
    server.run()


if __name__ == "__main__":
    main()
