#!/usr/bin/env python3
"""Stand-in of the maker's pub/sub message server (UDP), written from the datagram format.

Speaks: datagrams of a 24-byte big-endian head and a body. Head: magic
0x6B6C6576 ("klev"), session id, sequence number, type, version 1, a word 1,
argument, body length (the body text plus its NUL, 0 for none), and a CRC-16
(binascii.crc_hqx(data, 0), i.e. CRC-16/XMODEM) over the head with the
checksum field 0 followed by the body. Channel lists are a 32-bit count, then
per channel its length + 1 and its bytes with a NUL; channel data is the
channel's length + 1, its bytes and a NUL, then the data length and the data.

Behaviour: a hello (33) is answered with the current session id; subscribe
(3), unsubscribe (5), publish (1) and keep-alive (9) are answered with the
same type and the request's sequence number; published data goes to every
subscriber of the channel as a delivery (7) with the server's own sequence
number; a client's 7 is its acknowledgement of a delivery. Every answer
carries the current session id.

Usage: pubsub_server.py [--session N]
Prints "READY <port> <control port>", then one line per datagram it takes:
  RECV type=<t> session=<s> seq=<n> port=<source port> magic=<hex> version=<v> word=<w> arg=<a> body=<hex>
  BAD port=<source port> size=<n>          (failed checksum or length)
Scripting: text commands sent as UDP datagrams to the control port; each is
answered with a datagram "OK ..." to the sender:
  drop <type> <count>            leave the next <count> requests of <type> unanswered
  mute <0|1>                     answer nothing while 1
  session <n>                    session id for every later datagram
  nudge                          send the last client a keep-alive answer (type 9, sequence 0)
  deliver <channel> <hex> [how]  send the last client a delivery (hex "-": no data); answers "OK seq=<n>".
                                 how: good (default), badcrc, short (datagram cut below its
                                 body length), big (600-byte body), spoof (sent from another port)
"""
import argparse
import binascii
import select
import socket
import struct
import sys

HEAD = struct.Struct(">IIiHHHHHH")
MAGIC = 0x6B6C6576


def checksum(head_and_body):
    data = bytearray(head_and_body)
    data[22:24] = b"\0\0"
    return binascii.crc_hqx(bytes(data), 0)


def build(session, seq, mtype, body=b"", body_length=None):
    if body_length is None:
        body_length = len(body) + 1 if body else 0
    wire_body = body + b"\0" if body else b""
    head = HEAD.pack(MAGIC, session, seq, mtype, 1, 1, 0, body_length, 0)
    crc = checksum(head + wire_body[:body_length])
    return HEAD.pack(MAGIC, session, seq, mtype, 1, 1, 0, body_length, crc) + wire_body


def channel_list(body):
    (count,) = struct.unpack_from(">I", body, 0)
    names, off = [], 4
    for _ in range(count):
        (n,) = struct.unpack_from(">I", body, off)
        names.append(body[off + 4:off + 4 + n].rstrip(b"\0"))
        off += 4 + n
    return names


def channel_data(channel, data):
    return struct.pack(">I", len(channel) + 1) + channel + b"\0" + struct.pack(">I", len(data)) + data


class Server:
    def __init__(self, session):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.bind(("127.0.0.1", 0))
        self.spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.spoofer.bind(("127.0.0.1", 0))
        self.session = session
        self.seq = 1000
        self.drops = {}
        self.mute = False
        self.last_client = None
        self.subscribers = {}

    def next_seq(self):
        self.seq += 1
        return self.seq

    def answer(self, addr, mtype, seq):
        if self.mute:
            return
        if self.drops.get(mtype, 0) > 0:
            self.drops[mtype] -= 1
            return
        self.sock.sendto(build(self.session, seq, mtype), addr)

    def deliver(self, addr, channel, data, how="good"):
        seq = self.next_seq()
        body = channel_data(channel, data)
        if how == "big":
            body = body + b"z" * (600 - len(body))
        msg = bytearray(build(self.session, seq, 7, body))
        if how == "badcrc":
            msg[22] ^= 0xFF
        elif how == "short":
            msg = msg[:-3]
        sender = self.spoofer if how == "spoof" else self.sock
        sender.sendto(bytes(msg), addr)
        return seq

    def on_datagram(self, data, addr):
        if len(data) < 24:
            print("BAD port=%d size=%d" % (addr[1], len(data)))
            return
        magic, session, seq, mtype, version, word, arg, body_length, crc = HEAD.unpack_from(data)
        if 24 + body_length > len(data) or checksum(data[:24 + body_length]) != crc:
            print("BAD port=%d size=%d" % (addr[1], len(data)))
            return
        body = data[24:24 + body_length]
        print("RECV type=%d session=%d seq=%d port=%d magic=%x version=%d word=%d arg=%d body=%s"
              % (mtype, session, seq, addr[1], magic, version, word, arg, body.hex()))
        self.last_client = addr
        if mtype in (3, 5):
            for name in channel_list(body):
                subs = self.subscribers.setdefault(name, set())
                if mtype == 3:
                    subs.add(addr)
                else:
                    subs.discard(addr)
        if mtype in (33, 3, 5, 9):
            self.answer(addr, mtype, 0 if mtype == 33 else seq)
        elif mtype == 1:
            self.answer(addr, 1, seq)
            (n,) = struct.unpack_from(">I", body, 0)
            channel = body[4:4 + n].rstrip(b"\0")
            (dlen,) = struct.unpack_from(">I", body, 4 + n)
            payload = body[8 + n:8 + n + dlen]
            for sub in sorted(self.subscribers.get(channel, ())):
                self.deliver(sub, channel, payload)

    def on_control(self, text, addr):
        words = text.split()
        reply = "OK"
        if words[0] == "drop":
            self.drops[int(words[1])] = int(words[2])
        elif words[0] == "mute":
            self.mute = words[1] == "1"
        elif words[0] == "session":
            self.session = int(words[1], 0)
        elif words[0] == "nudge":
            self.sock.sendto(build(self.session, 0, 9), self.last_client)
        elif words[0] == "deliver":
            how = words[3] if len(words) > 3 else "good"
            data = b"" if words[2] == "-" else bytes.fromhex(words[2])
            seq = self.deliver(self.last_client, words[1].encode(), data, how)
            reply = "OK seq=%d" % seq
        else:
            reply = "ERR"
        self.ctl.sendto(reply.encode(), addr)

    def run(self):
        print("READY %d %d" % (self.sock.getsockname()[1], self.ctl.getsockname()[1]))
        while True:
            ready, _, _ = select.select([self.sock, self.ctl], [], [])
            if self.ctl in ready:
                data, addr = self.ctl.recvfrom(2048)
                self.on_control(data.decode(), addr)
            if self.sock in ready:
                data, addr = self.sock.recvfrom(2048)
                self.on_datagram(data, addr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--session", type=lambda s: int(s, 0), default=0x1234)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    Server(args.session).run()


if __name__ == "__main__":
    main()
