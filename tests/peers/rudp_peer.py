#!/usr/bin/env python3
"""Stand-in peer of the reliable-UDP transport ("velk" datagrams), written from the wire tables.

Speaks: datagrams of a 24-byte little-endian header (magic "velk", version 3, type,
encrypt mode, head_len 24 or 28, body_len, src_port, dst_port, src_index, dst_index,
value, big_flag, reserved, aux), a body and a CRC-16/XMODEM (binascii.crc_hqx(data, 0))
over header and body. Both roles of the handshake (UDP_CONNECT_REQ 4, UDP_CONNECT_RES
0xFB, UDP_CONNECT_OK 6), modes 0 and 2 (RSA-1024 PKCS#1 v1.5 key exchange, AES-256-ECB
bodies padded with 1 to 16 bytes of the pad length), reliable (1) and unreliable (0)
messages acknowledged by UDP_ACK_RES (0xFE), big messages in 1312-byte parts (3) closed
by UDP_BIGPACK_OVER (8) and answered by UDP_BIGPACK_RES (0xFC), keep-alives (7 / 0xF8)
and disconnects (5 / 0xFA). Its own resends run on real time: every 100 ms, 40 times.

Importable: the datagram helpers (build, parse, crc, aes_encrypt, aes_decrypt,
pattern) are used by later stand-ins, and Peer, whose extra_sockets map ({socket:
handler(socket)}) lets a stand-in built on it serve further sockets in the same loop,
and whose on_foreign(data, addr) takes the datagrams that are not the transport's.

Usage: rudp_peer.py [--encrypt] [--bad-key] [--bind ip]
--bad-key puts 128 random bytes where its encrypted AES key belongs (mode 2).
Prints "READY <port> <control port>", then one line per event:
  RX <type> len=<n> value=<v> aux=<a> enc=<e> from=<ip:port> [bad]  a datagram taken in
  TX <type> len=<n> value=<v> aux=<a>                                a datagram sent
  FOREIGN len=<n> from=<ip:port>
  CONNECTED <id> mode=<m> accepted=<0|1>
  RECV <id> len=<n> sha=<hex of sha256> [hex=<bytes, up to 256>]    a whole message
  SENDOK <id> <n>            (n counts the messages this peer finished sending)
  DISCONNECTED <id> reason=<r>
Scripting: text commands as UDP datagrams to the control port, each answered "OK ..."
to the sender:
  connect <ip> <port> <mode>            start a connection; answers "OK <id>"
  send <id> <reliable 0|1> <size> [seed]  a message of pattern(size, seed)
  sendhex <id> <reliable 0|1> <hex>     a message of the given bytes
  drop <type> <count>                   do not send the next <count> datagrams of <type>
  ignore <type> <count>                 do not take the next <count> received of <type>
  mute <0|1>                            send nothing while 1 (answers to control still go)
  answers <n>                           a connection accepted after this sends its UDP_CONNECT_RES
                                        n times in all, first one included (an accepting side
                                        whose answer budget is spent)
  quiet <0|1>                           no RX/TX lines for parts, nor TX lines for the answers
                                        to them, while 1 (big transfers)
  raw <ip> <port> <hex>                 send the bytes as they are
  craft <id> <type> <value> <aux> <hexbody> [big_flag head_len total]
                                        a datagram on the connection, with a valid CRC
  badcrc <id> <type> <value> [<hexbody> [<crc byte 0|1>]]
                                        the same, aux 0, with one CRC byte flipped (the last
                                        by default); the body goes as given, never encrypted
  parts <id> <size> <seed> <first> <count>
                                        parts first..first+count-1 of a message of
                                        pattern(size, seed) under the next send sequence, no end
                                        marker and no resend (a sender that stops half-way)
  disconnect <id>
  count <type>                          answers "OK <number of datagrams of type received>"
"""
import argparse
import binascii
import hashlib
import os
import select
import socket
import struct
import sys
import time

HEAD = struct.Struct("<IBBBBHHHBBiBBH")
MAGIC = 0x6B6C6576
PART = 1312
BIG = 1359
NAMES = {0: "DATA", 1: "DATA_RELIABLE", 3: "BIGPACK_PART", 4: "CONNECT_REQ", 5: "DISCONNECT", 6: "CONNECT_OK",
         7: "KEEPALIVE", 8: "BIGPACK_OVER", 11: "PSEUDOTCP", 0xF8: "KEEPALIVE_RES", 0xFA: "DISCONNECT_RES",
         0xFB: "CONNECT_RES", 0xFC: "BIGPACK_RES", 0xFE: "ACK_RES"}
TYPES = {v: k for k, v in NAMES.items()}
RESEND_S = 0.1
RESEND_TRIES = 40
# The wait between resends doubles up to this: a peer slowed by load or by a
# backlog of datagrams is still answered within the tries (about 36 s).
RESEND_MAX_S = 1.0


def crc(data):
    return binascii.crc_hqx(data, 0)


def build(mtype, src_port, dst_port, src_index, dst_index, value, aux, body=b"", encrypt=0, big_flag=0,
          head_len=24, total=None, version=3):
    """One datagram. For parts, `total` goes at 24 and body_len counts the part data only."""
    head = HEAD.pack(MAGIC, version, mtype, encrypt, head_len, len(body), src_port, dst_port, src_index,
                     dst_index, value, big_flag, 0, aux)
    if total is not None:
        head += struct.pack("<I", total)
    data = head + body
    return data + struct.pack("<H", crc(data))


def parse(data):
    """(fields dict, body) or None when not a valid datagram of ours."""
    if len(data) < 24:
        return None
    (magic, version, mtype, encrypt, head_len, body_len, src_port, dst_port, src_index, dst_index, value,
     big_flag, _, aux) = HEAD.unpack_from(data)
    if magic != MAGIC or version < 2:
        return None
    if len(data) != head_len + body_len + 2:
        return None
    if crc(data[:head_len + body_len]) != struct.unpack_from("<H", data, head_len + body_len)[0]:
        return None
    f = dict(type=mtype, encrypt=encrypt, head_len=head_len, src_port=src_port, dst_port=dst_port,
             src_index=src_index, dst_index=dst_index, value=value, aux=aux, big_flag=big_flag)
    if head_len == 28:
        f["total"] = struct.unpack_from("<I", data, 24)[0]
    return f, data[head_len:head_len + body_len]


def pattern(size, seed=0):
    base = bytes((i * 7 + seed) & 0xFF for i in range(251))
    reps = size // len(base) + 1
    return (base * reps)[:size]


def _cipher(key):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    return Cipher(algorithms.AES(key), modes.ECB())


def aes_encrypt(key, data):
    p = 16 - len(data) % 16
    e = _cipher(key).encryptor()
    return e.update(data + bytes([p]) * p) + e.finalize()


def aes_decrypt(key, data):
    if len(data) % 16:
        return None
    d = _cipher(key).decryptor()
    out = d.update(data) + d.finalize()
    p = out[-1]
    if 1 <= p <= 16 and out[-p:] == bytes([p]) * p:
        return out[:-p]
    return out


class Rsa:
    def __init__(self):
        from cryptography.hazmat.primitives.asymmetric import rsa
        from cryptography.hazmat.primitives import serialization
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.pem = self.key.public_key().public_bytes(serialization.Encoding.PEM,
                                                      serialization.PublicFormat.SubjectPublicKeyInfo)

    def decrypt(self, data):
        from cryptography.hazmat.primitives.asymmetric import padding
        try:
            return self.key.decrypt(data, padding.PKCS1v15())
        except ValueError:
            return None

    @staticmethod
    def encrypt(pem, data):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import padding
        return serialization.load_pem_public_key(pem).encrypt(data, padding.PKCS1v15())


class Conn:
    def __init__(self, cid, addr, key, connecting, mode):
        self.id, self.addr, self.key, self.connecting, self.mode = cid, addr, key, connecting, mode
        self.state = 0
        self.peer_index = 0
        self.own_key = os.urandom(32)
        self.peer_key = None
        self.send_seq = 0
        self.expect = 0
        self.resend = None  # [datagram bytes, tries left, due, wait before the next]
        self.queue = []     # (reliable, data)
        self.busy = None    # data in flight
        self.big = None     # dict(total, data, seq) of the big message in flight
        self.rx = None      # dict(total, parts dict, over_aux)
        self.sent_ok = 0


class Peer:
    def __init__(self, encrypt, bad_key=False, bind=("127.0.0.1", 0)):
        self.bad_key = bad_key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(bind)
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE, when allowed
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        # On loopback what we sent counts against our send buffer until the
        # other side has read it: a small one blocks our sends while the other
        # side waits, in its own send, for us to read.
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 32, 8 << 20)  # SO_SNDBUFFORCE, when allowed
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.rsa = Rsa() if encrypt else None
        self.conns = {}    # id -> Conn
        self.extra_sockets = {}  # further sockets of a stand-in built on this one -> handler(sock)
        self.by_key = {}   # (ip, our port, their port, our index) -> Conn
        self.next_id = 1
        self.next_index = 0
        self.drop = {}
        self.ignore = {}
        self.answers = None  # sends of each accepted connection's answer; None: its resends as usual
        self.mute = False
        self.quiet = False
        self.counts = {}

    def out(self, line):
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

    # -- output
    def send_raw(self, data, addr):
        p = parse(data)
        mtype = p[0]["type"] if p else -1
        if self.drop.get(mtype, 0) > 0:
            self.drop[mtype] -= 1
            self.out("DROPPED %s" % NAMES.get(mtype, mtype))
            return
        if self.mute:
            return
        self.sock.sendto(data, addr)
        if p and not (self.quiet and mtype in (3, 0xFC)):
            self.out("TX %s len=%d value=%d aux=%d" % (NAMES.get(mtype, mtype), len(data), p[0]["value"],
                                                       p[0]["aux"]))

    def send(self, c, mtype, value, aux, body=b"", **kw):
        data = build(mtype, c.key[1], c.key[2], c.key[3], c.peer_index, value, aux, body,
                     encrypt=c.mode, **kw)
        self.send_raw(data, c.addr)
        return data

    def arm(self, c, data):
        c.resend = [data, RESEND_TRIES, time.monotonic() + RESEND_S, RESEND_S]

    # -- roles
    def connect(self, ip, port, mode):
        idx = self.next_index
        self.next_index = (self.next_index + 1) % 256
        c = Conn(self.next_id, (ip, port), (ip, self.port, port, idx), True, mode if self.rsa else 0)
        self.next_id += 1
        c.peer_index = idx
        self.conns[c.id] = c
        self.by_key[c.key] = c
        c.state = 5
        body = b""
        if c.mode == 2:
            body = struct.pack("<H", len(self.rsa.pem)) + b"\0" * 4 + self.rsa.pem + b"\0\0"
        self.arm(c, self.send(c, 4, 0, 5, body))
        return c.id

    def on_request(self, f, body, addr):
        for i in range(255):
            key = (addr[0], f["dst_port"], f["src_port"], i)
            c = self.by_key.get(key)
            if c is None:
                break
            if c.state == 2:
                return
        else:
            return
        mode = 2 if (self.rsa and f["encrypt"] == 2) else 0
        c = Conn(self.next_id, addr, key, False, mode)
        self.next_id += 1
        self.conns[c.id] = c
        self.by_key[key] = c
        c.peer_index = f["src_index"]
        c.state = 2
        if mode == 2:
            n = struct.unpack_from("<H", body, 0)[0]
            pem = body[6:6 + n]
            enc = os.urandom(128) if self.bad_key else Rsa.encrypt(pem, c.own_key)
            body = (struct.pack("<HHH", len(self.rsa.pem), len(enc), 32) + self.rsa.pem + enc + b"\0\0")
            c.peer_pem = pem
        else:
            body = os.urandom(4)
        self.arm(c, self.send(c, 0xFB, 1, 2, body))
        if self.answers is not None:
            c.resend[1] = self.answers - 1

    def send_ok(self, c):
        body = b""
        if c.mode == 2:
            enc = os.urandom(128) if self.bad_key else Rsa.encrypt(c.peer_pem, c.own_key)
            body = struct.pack("<HH", len(enc), 32) + enc + b"\0\0"
        self.send(c, 6, 1, c.state, body)

    def connected(self, c, accepted):
        c.state = 3
        c.send_seq = c.expect = 1
        c.resend = None
        self.out("CONNECTED %d mode=%d accepted=%d" % (c.id, c.mode, accepted))
        self.pump(c)

    def finish(self, c, reason):
        self.out("DISCONNECTED %d reason=%d" % (c.id, reason))
        self.conns.pop(c.id, None)
        self.by_key.pop(c.key, None)

    # -- sending messages
    def enqueue(self, c, reliable, data):
        if len(data) < BIG and not reliable:
            body = aes_encrypt(c.peer_key, data) if c.mode == 2 else data
            self.send(c, 0, c.send_seq, 0, body)
            c.sent_ok += 1
            self.out("SENDOK %d %d" % (c.id, c.sent_ok))
            return
        c.queue.append(data)
        self.pump(c)

    def pump(self, c):
        if c.state != 3 or c.busy is not None or not c.queue:
            return
        data = c.queue.pop(0)
        c.busy = data
        if len(data) < BIG:
            body = aes_encrypt(c.peer_key, data) if c.mode == 2 else data
            self.arm(c, self.send(c, 1, c.send_seq, 0, body))
            return
        wire = aes_encrypt(c.peer_key, data) if c.mode == 2 else data
        c.big = dict(total=len(wire), data=wire, plain=len(data) if c.mode == 2 else 0,
                     have=set())
        self.send_parts(c)

    def send_parts(self, c):
        b = c.big
        parts = (b["total"] + PART - 1) // PART
        for i in range(parts):
            if i in b["have"]:
                continue
            chunk = b["data"][i * PART:(i + 1) * PART]
            self.send(c, 3, c.send_seq, i, chunk, big_flag=1, head_len=28, total=b["total"])
        over = self.send(c, 8, c.send_seq, c.send_seq & 0xFFFF, struct.pack("<II", b["total"], b["plain"]))
        self.arm(c, over)

    def acked(self, c):
        c.busy = None
        c.big = None
        c.resend = None
        c.send_seq += 1
        c.sent_ok += 1
        self.out("SENDOK %d %d" % (c.id, c.sent_ok))
        self.pump(c)

    # -- receiving
    def deliver(self, c, data):
        small = " hex=%s" % binascii.hexlify(data).decode() if len(data) <= 256 else ""
        self.out("RECV %d len=%d sha=%s%s" % (c.id, len(data), hashlib.sha256(data).hexdigest(), small))

    def on_datagram(self, data, addr):
        p = parse(data)
        if p is None:
            self.on_foreign(data, addr)
            return
        f, body = p
        t = f["type"]
        self.counts[t] = self.counts.get(t, 0) + 1
        if not (self.quiet and t == 3):
                self.out("RX %s len=%d value=%d aux=%d enc=%d from=%s:%d" % (NAMES.get(t, t), len(data), f["value"],
                                                                         f["aux"], f["encrypt"], addr[0], addr[1]))
        if self.ignore.get(t, 0) > 0:
            self.ignore[t] -= 1
            return
        if t == 4:
            self.on_request(f, body, addr)
            return
        c = self.by_key.get((addr[0], f["dst_port"], f["src_port"], f["dst_index"]))
        if c is None:
            return
        if t == 0xFB:
            if c.state == 5:
                c.peer_index = f["src_index"]
                if c.mode == 2 and f["encrypt"] == 2:
                    n, e, _ = struct.unpack_from("<HHH", body, 0)
                    c.peer_pem = body[6:6 + n]
                    c.peer_key = self.rsa.decrypt(body[6 + n:6 + n + e]) or os.urandom(32)
                else:
                    c.mode = 0
                self.send_ok(c)
                self.connected(c, 0)
            elif c.state == 3:
                self.send_ok(c)
        elif t == 6:
            if c.state == 2:
                if c.mode == 2:
                    e = struct.unpack_from("<H", body, 0)[0]
                    c.peer_key = self.rsa.decrypt(body[4:4 + e]) or os.urandom(32)
                self.connected(c, 1)
        elif t in (0, 1):
            if c.state != 3:
                return
            if f["value"] == c.expect or f["value"] == 0:
                msg = aes_decrypt(c.own_key, body) if c.mode == 2 else body
                if msg is None:
                    return
                self.deliver(c, msg)
                if t == 1:
                    self.send(c, 0xFE, f["value"] + 1, 0)
                    c.expect += 1
            else:
                self.send(c, 0xFE, f["value"] + 1, 0)
        elif t == 0xFE:
            if c.busy is not None and f["value"] == c.send_seq + 1:
                self.acked(c)
        elif t in (3, 8):
            self.on_big(c, t, f, body)
        elif t == 0xFC:
            if c.big is None:
                return
            done, over_aux = struct.unpack_from("<IH", body, 0)
            if over_aux != c.send_seq & 0xFFFF:
                return
            if done:
                if f["value"] == c.send_seq + 1:
                    self.acked(c)
                return
            words = struct.unpack_from("<H", body, 6)[0]
            bits = struct.unpack_from("<%dI" % words, body, 8)
            c.big["have"] = {i for i in range(words * 32) if bits[i // 32] >> (i % 32) & 1}
            self.send_parts(c)
        elif t == 7:
            self.send(c, 0xF8, 0, 0)
        elif t == 5:
            self.send(c, 0xFA, 0, 8)
            self.finish(c, 2)
        elif t == 0xFA:
            self.finish(c, 1)

    def on_foreign(self, data, addr):
        """A datagram that is none of ours (a hole-punch hello, a stand-in's
        own text); a stand-in built on this one may take it."""
        self.out("FOREIGN len=%d from=%s:%d" % (len(data), addr[0], addr[1]))

    def on_big(self, c, t, f, body):
        if c.state != 3:
            return
        if f["value"] == c.expect - 1:
            self.send(c, 0xFC, c.expect, 0, struct.pack("<IHHI", 1, (c.expect - 1) & 0xFFFF, 0, 0))
            return
        if f["value"] != c.expect:
            return
        total = f["total"] if t == 3 else struct.unpack_from("<I", body, 0)[0]
        if c.rx is None:
            c.rx = dict(total=total, parts={}, over_aux=0)
        rx = c.rx
        nparts = (rx["total"] + PART - 1) // PART
        if t == 3:
            rx["parts"][f["aux"]] = body
            return
        rx["over_aux"] = f["aux"]
        plain = struct.unpack_from("<I", body, 4)[0]
        if len(rx["parts"]) == nparts:
            data = b"".join(rx["parts"][i] for i in range(nparts))
            if c.mode == 2:
                data = aes_decrypt(c.own_key, data)[:plain]
            c.expect += 1
            self.send(c, 0xFC, c.expect, 0, struct.pack("<IHHI", 1, f["aux"], 0, 0))
            c.rx = None
            self.deliver(c, data)
        else:
            words = (nparts + 31) // 32
            bits = [0] * words
            for i in rx["parts"]:
                bits[i // 32] |= 1 << (i % 32)
            self.send(c, 0xFC, c.expect, 0, struct.pack("<IHH", 0, f["aux"], words) +
                      struct.pack("<%dI" % words, *bits))

    # -- control
    def command(self, text):
        w = text.split()
        cmd = w[0]
        if cmd == "connect":
            return "OK %d" % self.connect(w[1], int(w[2]), int(w[3]))
        if cmd == "send":
            c = self.conns[int(w[1])]
            self.enqueue(c, w[2] == "1", pattern(int(w[3]), int(w[4]) if len(w) > 4 else 0))
            return "OK"
        if cmd == "sendhex":
            c = self.conns[int(w[1])]
            self.enqueue(c, w[2] == "1", binascii.unhexlify(w[3]))
            return "OK"
        if cmd in ("drop", "ignore"):
            t = TYPES.get(w[1], None)
            t = int(w[1], 0) if t is None else t
            (self.drop if cmd == "drop" else self.ignore)[t] = int(w[2])
            return "OK"
        if cmd == "answers":
            self.answers = int(w[1])
            return "OK"
        if cmd == "mute":
            self.mute = w[1] == "1"
            return "OK"
        if cmd == "quiet":
            self.quiet = w[1] == "1"
            return "OK"
        if cmd == "raw":
            self.sock.sendto(binascii.unhexlify(w[3]), (w[1], int(w[2])))
            return "OK"
        if cmd in ("craft", "badcrc"):
            c = self.conns[int(w[1])]
            t = TYPES.get(w[2], None)
            t = int(w[2], 0) if t is None else t
            if cmd == "craft":
                body = binascii.unhexlify(w[5]) if len(w) > 5 and w[5] != "-" else b""
                kw = {}
                if len(w) > 8:
                    kw = dict(big_flag=int(w[6]), head_len=int(w[7]), total=int(w[8]))
                data = build(t, c.key[1], c.key[2], c.key[3], c.peer_index, int(w[3]), int(w[4]), body,
                             encrypt=c.mode, **kw)
            else:
                body = binascii.unhexlify(w[4]) if len(w) > 4 and w[4] != "-" else b""
                data = bytearray(build(t, c.key[1], c.key[2], c.key[3], c.peer_index, int(w[3]), 0, body,
                                       encrypt=c.mode))
                data[-2 + (int(w[5]) if len(w) > 5 else 1)] ^= 1
                data = bytes(data)
            self.sock.sendto(data, c.addr)
            return "OK"
        if cmd == "parts":
            c = self.conns[int(w[1])]
            size, first, count = int(w[2]), int(w[4]), int(w[5])
            wire = pattern(size, int(w[3]))
            if c.mode == 2:
                wire = aes_encrypt(c.peer_key, wire)
            for i in range(first, first + count):
                chunk = wire[i * PART:(i + 1) * PART]
                self.send(c, 3, c.send_seq, i, chunk, big_flag=1, head_len=28, total=len(wire))
            return "OK"
        if cmd == "disconnect":
            c = self.conns[int(w[1])]
            c.state = 8
            self.send(c, 5, 0, 8)
            return "OK"
        if cmd == "count":
            t = TYPES.get(w[1], None)
            t = int(w[1], 0) if t is None else t
            return "OK %d" % self.counts.get(t, 0)
        return "ERR unknown"

    def timers(self):
        now = time.monotonic()
        for c in list(self.conns.values()):
            r = c.resend
            if r and r[2] <= now:
                if r[1] <= 0:
                    c.resend = None
                    continue
                self.send_raw(r[0], c.addr)
                r[1] -= 1
                r[3] = min(r[3] * 2, RESEND_MAX_S)
                r[2] = now + r[3]

    def run(self):
        self.out("READY %d %d" % (self.port, self.ctl.getsockname()[1]))
        while True:
            ready, _, _ = select.select([self.sock, self.ctl] + list(self.extra_sockets), [], [], RESEND_S / 2)
            for sock in ready:
                if sock in self.extra_sockets:
                    self.extra_sockets[sock](sock)
            if self.ctl in ready:
                text, addr = self.ctl.recvfrom(65536)
                try:
                    answer = self.command(text.decode())
                except (KeyError, IndexError, ValueError) as e:
                    answer = "ERR %s" % e
                self.ctl.sendto(answer.encode(), addr)
            if self.sock in ready:
                for _ in range(256):
                    try:
                        data, addr = self.sock.recvfrom(4096, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        break
                    except OSError:
                        continue
                    self.on_datagram(data, addr)
            self.timers()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--encrypt", action="store_true")
    ap.add_argument("--bad-key", action="store_true")
    ap.add_argument("--bind", default="127.0.0.1")
    args = ap.parse_args()
    Peer(args.encrypt, args.bad_key, (args.bind, 0)).run()


if __name__ == "__main__":
    main()
