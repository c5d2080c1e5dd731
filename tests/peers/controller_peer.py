#!/usr/bin/env python3
"""Stand-in of a controlling peer.

Multi-channel transfer (this side of the multi-channel stream): one byte
stream to the host over a forward channel (a TCP connection, directly to the
host or to a forward relay's controller port) and a P2P channel (a direct
TCP connection to the host) that joins later.

  --forward HOST:PORT    the forward channel's address (omit: P2P only)
  --forward-head TEXT    written first on the forward channel (\\r\\n escapes)
  --p2p HOST:PORT        the P2P channel's address (omit: forward only)
  --p2p-head TEXT        written first on the P2P channel
  --bytes N              bytes sent to the host; the host sends as many back
  --seed S               the sent bytes are random.Random(S).randbytes(N)
  --switch-after N       forward bytes sent (and, when N > 0, the first byte
                         received there) before the P2P channel connects
  --shake-size N         the size field of this side's handshake (12; a
                         larger one is followed by that many bytes in all)

The P2P channel starts with a 12-byte handshake each way, u32 little-endian
fields: size (12), the sender's forward read total, its forward write total.
This peer never has a read outstanding, so its forward read total is what it
received. After the handshakes each side writes on the forward channel
until it has written the other side's forward read total there, and reads
there until it has read the other side's forward write total; everything
else goes over the P2P channel. A handshake size below 12 is refused by the
host, which closes the P2P channel: this peer then stays on the forward
channel.

Behaviours a test can ask for:
  --close-forward        once nothing is owed on the forward channel, close it
  --kill-p2p-after N     after N bytes sent on the P2P channel, reset it and stop
  --second-forward       just before the switch, open a second forward
                         connection (with the same head); its end is reported
                         before the transfer's report

Output lines: "SWITCHED <host read> <host write>" after the host's
handshake, "FORWARD-CLOSED", "SECOND-CLOSED", "KILLED", then
"SENT-SHA256 <hex>", "RECEIVED <n>", "RECEIVED-SHA256 <hex>" and "DONE"
(or "ERROR <text>").

Controlling peer (--control): plugin streams to the host, driven by text
commands. Prints "READY <control port> <control port>" (the peer has no
listening port of its own), then one line per event; takes one command per
UDP datagram on the control port of 127.0.0.1, each answered "OK ..." or
"ERR ...".

Plugin stream wire (20-byte heads, little-endian): u32 word0, u32 value
(0x1040), u32 total length (head included), u32 type (low 24 bits), u32.
  logon     the first message: bytes 0-3 the kind tag ("remt" or "file"),
            8-11 total length, 12-15 type (not read by the host), 20-23 n
            (the message must hold n + 24 bytes), 32-35 L, from 40 the code
            block: u16 version (1), u16 text length T, T bytes of text. The
            new-form text is "Host:<url>\nSession:<session>\n".
  0x20006   plugin data: u32 D, D bytes; the host's first one is the logon
            result: 24 bytes, u32 16, 0xF2, 3 zero, u32 8, 2, 3 zero, u32
            result code, u32 2 when the code is 1 else 0
  0x20008   rate-control response: u32 consumed (low bits), u64 consumed
  0x20009   rate-control request, no body
  0x11111, 0x111112   keep-alive, echoed unchanged by the host

Commands (NAME names one connection):
  connect NAME HOST:PORT [SOURCE]   TCP connection from SOURCE (127.0.0.x)
  road NAME KIND ADDRESS [key=value ...]
                                    a connection by one of the four roads
                                    (tcp, relay, udp, punch), see "Roads to
                                    the host" below
  raw NAME HEX                      bytes as they are ("-": none)
  logon NAME [key=value ...]        a logon message; keys: tag, host,
                                    session, text (hex, replaces the
                                    new-form text), version, tlen (T), clen
                                    (L), n, type, cut (send only the first
                                    bytes)
  send NAME BYTES SEED [CHUNK]      plugin data of random.Random(SEED)
                                    .randbytes(BYTES), CHUNK bytes a message
                                    (65536), in the background
  echo NAME BYTES SEED [CHUNK]      the same, and what comes back is compared
                                    with it (ECHOED or ECHO-FAILED)
  expect NAME BYTES                 an event once BYTES of data arrived
  ack NAME auto [EVERY]             report now, answer 0x20009 with a report
                                    and report every EVERY bytes (0: never);
                                    a report is every data byte received
                                    (the logon result's included)
  ack NAME hold                     report nothing (requests are counted)
  ack NAME once                     one report now
  ratereq NAME                      a rate-control request
  keepalive NAME TYPE HEX           a keep-alive of TYPE (hex) with body HEX
  hold NAME | release NAME          stop and resume reading the connection
  stats NAME                        "OK received=N sha256=H max_unacked=N
                                    rate=N rate_req=N keepalive=N closed=0|1"
  close NAME | quit (answered, then the peer ends; close also ends a
                    punched road's address query)
  desktop NAME WHAT ...              a desktop message, see "Remote desktop"
  mcforward NAME HOST:PORT HEAD [SOURCE]
                                    a multi-channel connection NAME: its
                                    forward channel, a TCP connection that
                                    starts with HEAD (hex, not counted as
                                    stream data; it names the session in a
                                    "MultiChannelSession" header)
  mcp2p NAME HOST:PORT HEAD [SOURCE [AFTER]]
                                    its P2P channel, opened (HEAD first) and
                                    switched to once AFTER stream bytes went
                                    out on the forward channel (0 or none:
                                    now), by the rules of "Multi-channel
                                    transfer" above: 12-byte handshakes, then
                                    what each side owes on the forward
                                    channel, then the P2P channel
  mcudp NAME HOST:PORT ID [SOURCE [AFTER]]
                                    the same P2P channel over reliable UDP
                                    (from this peer's reliable-UDP socket
                                    bound to SOURCE, 0.0.0.0 by default):
                                    the 48-byte multi-channel hello naming
                                    session ID (byte 4 = 0xF4, the id from
                                    byte 16) instead of HEAD
  channels NAME                     "OK forward_in=N forward_out=N p2p_in=N
                                    p2p_out=N" (stream bytes per channel)
  http HOST:PORT METHOD TARGET [BODY [VERSION [WAIT]]]
                                    one request to the host's pages with
                                    Python's http.client (BODY "-": none,
                                    VERSION "1.1" or "1.0", WAIT ms for the
                                    answer and then for the host's close,
                                    1000); "OK status=S cookie=CID id=ID
                                    closed=0|1 body=HEX": the CID cookie and
                                    the id of the JSON answer (CID or
                                    verify_string), "-" for none; "OK
                                    status=-" when nothing was answered
Events: CONNECTED conn=NAME local=ADDR, RESULT conn=NAME code=C second=S
exact=0|1 (exact: the whole 48-byte message is the logon answer for C, byte
for byte),
RATE conn=NAME low=N consumed=N, RATE-REQ conn=NAME, KEEPALIVE conn=NAME
type=T hex=H, SENT conn=NAME bytes=N sha256=H, RECEIVED conn=NAME bytes=N
sha256=H max_unacked=N, CLOSED conn=NAME, SWITCHED conn=NAME host_read=N
host_write=N (the host's handshake totals), SWITCH-FAILED conn=NAME
error=E. max_unacked is the most data bytes received beyond the last report
this peer sent.

File-transfer mode (--file HOST:PORT and commands): see the section
"File-transfer plugin" below.
"""

import argparse
import binascii
import hashlib
import os
import random
import select
import socket
import stat
import struct
import sys
import threading
import time
import urllib.parse
import http.client
import json

SHAKE = struct.Struct("<III")

out_lock = threading.Lock()


def say(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def unescape(text):
    return text.replace("\\r", "\r").replace("\\n", "\n").encode("latin-1") if text else b""


def connect(text, head):
    sock = socket.create_connection(address(text), timeout=60)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if head:
        sock.sendall(head)
    return sock


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            raise EOFError("channel ended")
        data += piece
    return data


class Transfer:
    def __init__(self, args):
        self.args = args
        self.data = random.Random(args.seed).randbytes(args.bytes)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.forward = None
        self.p2p = None
        self.forward_received = 0
        self.forward_limit = None  # the host's forward write total, once known
        self.p2p_ready = False
        self.no_p2p = args.p2p is None
        self.received = hashlib.sha256()
        self.received_count = 0
        self.reader_forward_done = threading.Event()
        self.second_closed = threading.Event()
        self.second_opened = False
        self.error = None

    # Reading: the forward channel up to the host's forward write total, then
    # the P2P channel.
    def read_all(self):
        try:
            total = self.args.bytes
            if self.forward is not None:
                while self.received_count < total:
                    with self.lock:
                        limit = self.forward_limit
                        if limit is not None and self.forward_received >= limit:
                            break
                        want = 65536 if limit is None else min(65536, limit - self.forward_received)
                    ready, _, _ = select.select([self.forward], [], [], 0.05)
                    if not ready:
                        continue
                    piece = self.forward.recv(want)
                    if not piece:
                        if self.no_p2p or self.forward_limit is None and not self.p2p_ready:
                            raise EOFError("forward channel ended at %d" % self.received_count)
                        break
                    with self.lock:
                        self.forward_received += len(piece)
                    self.take(piece)
            self.reader_forward_done.set()
            if self.received_count < total:
                with self.changed:
                    while not self.p2p_ready and not self.no_p2p:
                        self.changed.wait()
                if self.no_p2p:
                    raise EOFError("no P2P channel and %d bytes missing" % (total - self.received_count))
                while self.received_count < total:
                    piece = self.p2p.recv(min(65536, total - self.received_count))
                    if not piece:
                        raise EOFError("p2p channel ended at %d" % self.received_count)
                    self.take(piece)
        except (OSError, EOFError) as exc:
            self.error = self.error or "read: %s" % exc
            self.reader_forward_done.set()

    def take(self, piece):
        self.received.update(piece)
        self.received_count += len(piece)

    def send_piece(self, sock, pos, end):
        sock.sendall(self.data[pos:end])
        return end

    def write_all(self):
        args = self.args
        total = args.bytes
        pos = 0
        switch_at = total if args.p2p is None else min(args.switch_after, total)
        if self.forward is None:
            switch_at = 0
        while pos < switch_at:
            pos = self.send_piece(self.forward, pos, min(switch_at, pos + 65536))
        if args.p2p is None:
            return
        if switch_at > 0:
            with self.changed:
                while self.forward_received == 0 and self.error is None:
                    self.changed.wait(0.05)
        if args.second_forward and self.forward is not None:
            # The first forward channel works (bytes came back): a second one
            # of the same session now.
            second = connect(args.forward, unescape(args.forward_head))
            self.second_opened = True
            threading.Thread(target=self.watch_second, args=(second,), daemon=True).start()
        # The switch.
        self.p2p = connect(args.p2p, unescape(args.p2p_head))
        with self.lock:
            own_read, own_write = self.forward_received, pos
        shake = SHAKE.pack(args.shake_size, own_read, own_write)
        if args.shake_size > 12:
            shake += b"\0" * (args.shake_size - 12)
        self.p2p.sendall(shake)
        size, host_read, host_write = SHAKE.unpack(recv_exact(self.p2p, 12))
        if size > 12:
            recv_exact(self.p2p, size - 12)
        if args.shake_size < 12:
            # Refused by the host: the stream stays on the forward channel.
            with self.changed:
                self.no_p2p = True
                self.changed.notify_all()
            while pos < total:
                pos = self.send_piece(self.forward, pos, min(total, pos + 65536))
            return
        say("SWITCHED %d %d" % (host_read, host_write))
        with self.changed:
            self.forward_limit = host_write
            self.p2p_ready = True
            self.changed.notify_all()
        owed_end = min(total, pos + max(0, host_read - own_write))
        while pos < owed_end:
            pos = self.send_piece(self.forward, pos, min(owed_end, pos + 65536))
        if args.close_forward and self.forward is not None:
            self.reader_forward_done.wait()
            self.forward.shutdown(socket.SHUT_RDWR)
            self.forward.close()
            say("FORWARD-CLOSED")
        sent_direct = 0
        while pos < total:
            end = min(total, pos + 65536)
            if args.kill_p2p_after is not None and sent_direct + (end - pos) > args.kill_p2p_after:
                self.p2p.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.p2p.close()
                say("KILLED")
                raise SystemExit(0)
            sent_direct += end - pos
            pos = self.send_piece(self.p2p, pos, end)

    def watch_second(self, sock):
        try:
            while sock.recv(4096):
                pass
        except OSError:
            pass
        say("SECOND-CLOSED")
        self.second_closed.set()

    def run(self):
        args = self.args
        if args.forward:
            self.forward = connect(args.forward, unescape(args.forward_head))
        reader = threading.Thread(target=self.read_all, daemon=True)
        reader.start()
        try:
            self.write_all()
        except (OSError, EOFError) as exc:
            self.error = self.error or "write: %s" % exc
        reader.join()
        if self.second_opened:
            self.second_closed.wait(20)
        say("SENT-SHA256 " + hashlib.sha256(self.data).hexdigest())
        say("RECEIVED %d" % self.received_count)
        say("RECEIVED-SHA256 " + self.received.hexdigest())
        if self.error:
            say("ERROR " + self.error)
        else:
            say("DONE")
        for sock in (self.forward, self.p2p):
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass


HEAD = struct.Struct("<IIIII")
MSG_DATA, MSG_RATE, MSG_RATE_REQ = 0x20006, 0x20008, 0x20009
KEEPALIVES = (0x11111, 0x111112)


def message(msg_type, body):
    return HEAD.pack(0, 0x1040, HEAD.size + len(body), msg_type, 0) + body


def unhex(text):
    return b"" if text == "-" else binascii.unhexlify(text)


def logon_answer(code):
    """The whole message that carries the host's logon result: a plugin-data
    message (head word 0, 0x1040, length 48, 0x20006, 0) of 24 data bytes."""
    result = struct.pack("<IB3xIB3xII", 16, 0xF2, 8, 2, code & 0xFFFFFFFF, 2 if code == 1 else 0)
    return message(MSG_DATA, struct.pack("<I", len(result)) + result)


def logon_message(fields):
    if "text" in fields:
        text = unhex(fields["text"])
    else:
        text = ("Host:%s\nSession:%s\n" % (fields.get("host", ""), fields.get("session", ""))).encode("latin-1")
    t = int(fields.get("tlen", len(text)))
    code = struct.pack("<HH", int(fields.get("version", 1)), t) + text
    msg = bytearray(40)
    msg[0:4] = fields.get("tag", "remt").encode("latin-1")[:4].ljust(4, b"\0")
    struct.pack_into("<I", msg, 8, 40 + len(code))
    struct.pack_into("<I", msg, 12, int(fields.get("type", "0x20001"), 0))
    struct.pack_into("<I", msg, 20, int(fields.get("n", 0)))
    struct.pack_into("<I", msg, 32, int(fields.get("clen", len(code))))
    whole = bytes(msg) + code
    if "cut" in fields:
        whole = whole[: int(fields["cut"])]
    return whole


def open_tcp(text, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect(address(text))
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class MultiChannel:
    """The byte stream of a multi-channel connection, used like a socket
    (sendall, recv, shutdown, close): a forward channel from the start, a P2P
    channel once switched. Writers hold write_lock, so the switch (taken by a
    writer, or by the command when it is immediate) sees no write half done;
    the one reader reads the forward channel up to the host's forward write
    total, then the P2P channel."""

    def __init__(self, name, forward):
        self.name = name
        self.forward = forward
        self.p2p = None
        self.write_lock = threading.Lock()
        self.state = threading.Condition()
        self.counts = {"forward_in": 0, "forward_out": 0, "p2p_in": 0, "p2p_out": 0}
        self.pending = None  # (address, head, source, after) of the P2P channel to come
        self.switched = False
        self.host_read = 0
        self.host_write = 0
        self.forward_ended = False
        self.closed = False

    def plan_p2p(self, address_text, head, source, after, opener=None):
        """opener(address_text, source) opens the channel (a TCP connection
        when None)."""
        with self.write_lock:
            self.pending = (address_text, head, source, after, opener or open_tcp)
            if after == 0:
                self.switch()

    def switch(self):
        address_text, head, source, _, opener = self.pending
        self.pending = None
        try:
            sock = opener(address_text, source)
            sock.sendall(head)
            with self.state:
                own_read, own_write = self.counts["forward_in"], self.counts["forward_out"]
            sock.sendall(SHAKE.pack(12, own_read & 0xFFFFFFFF, own_write & 0xFFFFFFFF))
            size, host_read, host_write = SHAKE.unpack(recv_exact(sock, 12))
            if size > 12:
                recv_exact(sock, size - 12)
        except (OSError, EOFError, RoadFailed, queue.Empty) as exc:
            say("SWITCH-FAILED conn=%s error=%s" % (self.name, str(exc).replace(" ", "_")))
            with self.state:
                self.state.notify_all()
            return
        with self.state:
            self.p2p = sock
            self.host_read, self.host_write = host_read, host_write
            self.switched = True
            self.state.notify_all()
        say("SWITCHED conn=%s host_read=%d host_write=%d" % (self.name, host_read, host_write))

    def sendall(self, data):
        with self.write_lock:
            pos = 0
            while pos < len(data):
                end = len(data)
                if self.pending is not None:
                    left = self.pending[3] - self.counts["forward_out"]
                    if left <= 0:
                        self.switch()
                        continue
                    end = min(end, pos + left)
                piece = data[pos:end]
                owed = max(0, self.host_read - self.counts["forward_out"]) if self.switched else len(piece)
                if owed:
                    self.forward.sendall(piece[:owed])
                    with self.state:
                        self.counts["forward_out"] += len(piece[:owed])
                if len(piece) > owed:
                    self.p2p.sendall(piece[owed:])
                    with self.state:
                        self.counts["p2p_out"] += len(piece) - owed
                pos = end

    def recv(self, n):
        while True:
            with self.state:
                if self.closed:
                    return b""
                on_forward = not self.switched or self.counts["forward_in"] < self.host_write
                if on_forward and self.forward_ended:
                    if self.switched or self.pending is None:
                        return b""  # bytes owed on a channel that is gone
                    self.state.wait(0.05)
                    continue
                want = min(n, self.host_write - self.counts["forward_in"]) if on_forward and self.switched else n
                sock = self.forward if on_forward else self.p2p
            try:
                if on_forward:
                    ready, _, _ = select.select([sock], [], [], 0.05)
                    if not ready:
                        continue
                piece = sock.recv(want)
            except (OSError, ValueError):
                piece = b""
            with self.state:
                if not piece:
                    if not on_forward:
                        return b""
                    self.forward_ended = True
                    continue
                self.counts["forward_in" if on_forward else "p2p_in"] += len(piece)
            return piece

    def shutdown(self, how):
        with self.state:
            self.closed = True
            socks = [s for s in (self.forward, self.p2p) if s is not None]
        for s in socks:
            try:
                s.shutdown(how)
            except OSError:
                pass

    def close(self):
        for s in (self.forward, self.p2p):
            if s is not None:
                s.close()

    def report(self):
        with self.state:
            return "OK " + " ".join("%s=%d" % (k, self.counts[k]) for k in
                                    ("forward_in", "forward_out", "p2p_in", "p2p_out"))


class Connection:
    """One plugin stream to the host; a reader thread takes its messages."""

    def __init__(self, peer, name, sock):
        self.peer = peer
        self.name = name
        self.sock = sock
        self.write_lock = threading.Lock()
        self.state = threading.Condition()
        self.held = False
        self.closed = False
        self.result_seen = False
        self.received = 0  # data after the logon result
        self.data_total = 0  # every data byte, the result's included: what is reported consumed
        self.digest = hashlib.sha256()
        self.last_report = 0
        self.max_unacked = 0
        self.ack_mode = "auto"
        self.ack_every = 0
        self.next_report = 0
        self.expect = None
        self.counts = {"rate": 0, "rate_req": 0, "keepalive": 0}
        self.desktop = None  # a DesktopSide once a "desktop" command was given
        self.echoed = None  # data received since an "echo" began
        threading.Thread(target=self.read_loop, daemon=True).start()

    def write(self, data):
        with self.write_lock:
            self.sock.sendall(data)

    def report(self):
        """Tells the host how much was consumed (all that arrived)."""
        with self.state:
            consumed = self.data_total
            self.last_report = consumed
        self.write(message(MSG_RATE, struct.pack("<IQ", consumed & 0xFFFFFFFF, consumed)))

    def recv_exact(self, n):
        data = b""
        while len(data) < n:
            with self.state:
                while self.held and not self.closed:
                    self.state.wait()
            piece = self.sock.recv(min(n - len(data), 1 << 20))
            if not piece:
                raise EOFError
            data += piece
        return data

    def read_loop(self):
        why = "end"
        try:
            while True:
                head = self.recv_exact(HEAD.size)
                total, msg_type = HEAD.unpack(head)[2], HEAD.unpack(head)[3] & 0xFFFFFF
                body = self.recv_exact(total - HEAD.size) if total > HEAD.size else b""
                self.on_message(msg_type, head + body, body)
        except EOFError:
            pass
        except (OSError, struct.error) as exc:
            why = type(exc).__name__
        with self.state:
            self.closed = True
            self.state.notify_all()
        say("CLOSED conn=%s why=%s" % (self.name, why))

    def on_message(self, msg_type, whole, body):
        if msg_type == MSG_DATA and len(body) >= 4:
            data = body[4 : 4 + struct.unpack_from("<I", body)[0]]
            with self.state:
                self.data_total += len(data)
            if not self.result_seen:
                self.result_seen = True
                code, second = struct.unpack_from("<II", data, 16) if len(data) >= 24 else (-1, -1)
                exact = 1 if whole == logon_answer(code) else 0
                say("RESULT conn=%s code=%d second=%d exact=%d" % (self.name, code, second, exact))
                return
            report = False
            with self.state:
                self.received += len(data)
                self.digest.update(data)
                if self.echoed is not None:
                    self.echoed += data
                    self.state.notify_all()
                self.max_unacked = max(self.max_unacked, self.data_total - self.last_report)
                if self.ack_mode == "auto" and self.ack_every and self.data_total >= self.next_report:
                    self.next_report = self.data_total + self.ack_every
                    report = True
                done = self.expect is not None and self.received >= self.expect
                if done:
                    self.expect = None
                    line = "RECEIVED conn=%s bytes=%d sha256=%s max_unacked=%d" % (
                        self.name, self.received, self.digest.hexdigest(), self.max_unacked)
            if report:
                self.report()
            if self.desktop is not None:
                self.desktop.feed(data)
            if done:
                say(line)
        elif msg_type == MSG_RATE:
            self.counts["rate"] += 1
            low = struct.unpack_from("<I", body)[0] if len(body) >= 4 else -1
            consumed = struct.unpack_from("<Q", body, 4)[0] if len(body) >= 12 else -1
            say("RATE conn=%s low=%d consumed=%d" % (self.name, low, consumed))
        elif msg_type == MSG_RATE_REQ:
            self.counts["rate_req"] += 1
            say("RATE-REQ conn=%s" % self.name)
            if self.ack_mode == "auto":
                self.report()
        elif msg_type in KEEPALIVES:
            self.counts["keepalive"] += 1
            say("KEEPALIVE conn=%s type=%x hex=%s" % (self.name, msg_type, whole.hex()))

    def send_data(self, total, seed, chunk):
        data = random.Random(seed).randbytes(total)
        try:
            for pos in range(0, total, chunk):
                piece = data[pos : pos + chunk]
                self.write(message(MSG_DATA, struct.pack("<I", len(piece)) + piece))
        except OSError as exc:
            say("SEND-FAILED conn=%s error=%s" % (self.name, str(exc).replace(" ", "_")))
            return
        say("SENT conn=%s bytes=%d sha256=%s" % (self.name, total, hashlib.sha256(data).hexdigest()))

    def echo(self, total, seed, chunk):
        data = random.Random(seed).randbytes(total)
        with self.state:
            self.echoed = bytearray()
        try:
            for pos in range(0, total, chunk):
                piece = data[pos : pos + chunk]
                self.write(message(MSG_DATA, struct.pack("<I", len(piece)) + piece))
        except OSError:
            pass
        with self.state:
            self.state.wait_for(lambda: len(self.echoed) >= total or self.closed, ROAD_WAIT_S)
            got, self.echoed = bytes(self.echoed), None
        if len(got) < total:
            say("ECHO-FAILED conn=%s got=%d" % (self.name, len(got)))
        else:
            say("ECHOED conn=%s bytes=%d exact=%d" % (self.name, len(got), 1 if got == data else 0))

    def set_expect(self, n):
        with self.state:
            if self.received >= n:
                line = "RECEIVED conn=%s bytes=%d sha256=%s max_unacked=%d" % (
                    self.name, self.received, self.digest.hexdigest(), self.max_unacked)
            else:
                self.expect = n
                return
        say(line)

    def stats(self):
        with self.state:
            return "OK received=%d sha256=%s max_unacked=%d rate=%d rate_req=%d keepalive=%d closed=%d" % (
                self.received, self.digest.hexdigest(), self.max_unacked, self.counts["rate"],
                self.counts["rate_req"], self.counts["keepalive"], 1 if self.closed else 0)

    def set_held(self, held):
        with self.state:
            self.held = held
            self.state.notify_all()


def http_request(address_text, method, target, body="-", version="1.1", wait_ms=1000):
    """One request to the host's pages, as a browser sends it, on a
    connection of its own; reports the answer and whether the host then
    closed the connection (within wait_ms)."""
    host, port = address(address_text)
    wait_ms = int(wait_ms)
    conn = http.client.HTTPConnection(host, port, timeout=wait_ms / 1000.0)
    if version == "1.0":
        conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
    headers = {"Content-Type": "application/x-www-form-urlencoded"} if method == "POST" else {}
    conn.request(method, target, None if body == "-" else body, headers)
    sock = conn.sock
    try:
        answer = conn.getresponse()
        data = answer.read()
    except (socket.timeout, TimeoutError):
        return "OK status=- closed=0"
    except (http.client.HTTPException, OSError):
        return "OK status=- closed=1"
    closed = 0
    try:
        sock.settimeout(wait_ms / 1000.0)
        closed = 1 if sock.recv(1) == b"" else 0
    except (socket.timeout, TimeoutError):
        pass
    except OSError:
        closed = 1
    conn.close()
    cookie = "-"
    for value in answer.msg.get_all("Set-Cookie") or []:
        if value.startswith("CID="):
            cookie = value[4:].split(";")[0]
    try:
        fields = json.loads(data.decode("latin-1"))
    except ValueError:
        fields = {}
    ident = (fields.get("CID") or fields.get("verify_string") or "-") if isinstance(fields, dict) else "-"
    return "OK status=%d cookie=%s id=%s closed=%d body=%s" % (answer.status, cookie, ident, closed,
                                                              data.hex() or "-")


# ---- Roads to the host ---------------------------------------------------------
#
# "road NAME KIND ADDRESS [key=value ...]" opens plugin connection NAME by one of
# the four roads (answered "OK" at once; the road is taken on a thread of its own):
#   tcp     ADDRESS the host's TCP listener; the request head
#           "GET / ZKREMT_HTTPS/1.0\r\n\r\n" goes first
#   relay   ADDRESS a forward relay's controller port; the head
#           "POST /forward ZKREMT_HTTPS/1.0\r\n\r\n" goes first
#   udp     ADDRESS the host's reliable-UDP port: a connection from this peer's
#           reliable-UDP socket (rudp_peer.py's engine)
#   punch   ADDRESS a forward relay's controller port. An address query over the
#           relay ("GET query_remote_address?p2pmode=P HTTP/1.1"; the connection
#           stays open while the road lasts) answers the access-address text; its
#           UdpAddress item "ZKSRC://<server ip>:<port>/<index>/;" names the P2P
#           server and the host's index there. From the reliable-UDP socket the
#           P2P request "P2PREQ <index> <local ip> <local port>" goes to that
#           server (p2p_server.py; again every 500 ms until it answers) and its
#           answer "P2PANSWER public=<host> local=<host> you=<this peer's public
#           address>" names the host's addresses; "rtun" hellos (the 44-byte
#           hole-punch datagram: tag, "velk.remote.p2p" and a NUL, local IPv4 and
#           port, public IPv4 and port, local IPv4 again, TCP port 0, 2 bytes
#           padding; ports in the low 16 bits of 4 little-endian bytes) go to both
#           every 250 ms (and the P2P request again every 3 s, which has the host
#           punch again) until a hello from the host's public address arrives,
#           then a reliable-UDP connection to that address.
# Keys: source (TCP source address, or the address the reliable-UDP socket of
# a udp road binds; none: the system's choice), mode (reliable-UDP
# mode, 2 encrypted (default) or 0), p2pmode (of the query, default 0).
# Events: ACCESS conn=NAME status=S text=T, P2P-ANSWER conn=NAME public=ADDR
# local=ADDR you=ADDR, PUNCHED conn=NAME from=ADDR (punch); then ROAD conn=NAME
# road=KIND local=ADDR once the connection is there (NAME takes the connection
# commands), or ROAD conn=NAME road=KIND error=E. Every wait of a road is
# bounded (ROAD_WAIT_S).
#
# "echo NAME BYTES SEED [CHUNK]": plugin data of random.Random(SEED)
# .randbytes(BYTES) in CHUNK-byte messages (65536); the bytes that come back are
# compared with them: "ECHOED conn=NAME bytes=N exact=0|1" once N came back, or
# "ECHO-FAILED conn=NAME got=N" when they did not within ROAD_WAIT_S.

import queue  # noqa: E402
import re  # noqa: E402

import rudp_peer  # noqa: E402
from peer_io import recv_http_head  # noqa: E402

ROAD_WAIT_S = 20
HEADS = {"tcp": b"GET / ZKREMT_HTTPS/1.0\r\n\r\n", "relay": b"POST /forward ZKREMT_HTTPS/1.0\r\n\r\n"}
PUNCH_EVERY_S = 0.25
ASK_EVERY_S = 0.5
ASK_AGAIN_S = 3.0


def hole_punch_hello(local_ip, local_port, public_ip, public_port):
    return (b"rtun" + b"velk.remote.p2p\0" + socket.inet_aton(local_ip) + struct.pack("<I", local_port) +
            socket.inet_aton(public_ip) + struct.pack("<I", public_port) + socket.inet_aton(local_ip) +
            struct.pack("<HH", 0, 0))


def routed_address(addr):
    """The local IPv4 address the system sends from toward addr."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.connect(addr)
        return probe.getsockname()[0]
    finally:
        probe.close()


class RoadFailed(Exception):
    pass


class UdpChannel:
    """One reliable-UDP connection of the engine, used like a socket (sendall,
    recv, shutdown, close); its messages are one byte stream."""

    def __init__(self, engine):
        self.engine = engine
        self.id = None
        self.cond = threading.Condition()
        self.pending = bytearray()
        self.up = False
        self.closed = False

    # The engine's thread.
    def on_connected(self):
        with self.cond:
            self.up = True
            self.cond.notify_all()

    def on_data(self, data):
        with self.cond:
            self.pending += data
            self.cond.notify_all()

    def on_closed(self):
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    # Any thread.
    def wait_connected(self, timeout):
        with self.cond:
            self.cond.wait_for(lambda: self.up or self.closed, timeout)
            return self.up and not self.closed

    def sendall(self, data):
        with self.cond:
            if self.closed:
                raise OSError("connection ended")
        data = bytes(data)
        self.engine.post(lambda: self.engine.send_message(self.id, data))

    def recv(self, n):
        with self.cond:
            self.cond.wait_for(lambda: self.pending or self.closed)
            piece = bytes(self.pending[:n])
            del self.pending[:n]
            return piece

    def shutdown(self, _how):
        self.close()

    def close(self):
        with self.cond:
            if self.closed:
                return
            self.closed = True
            self.cond.notify_all()
        self.engine.post(lambda: self.engine.hang_up(self.id))


class Waiter:
    """The first foreign datagram that match(data, addr) takes."""

    def __init__(self, match):
        self.match = match
        self.got = None
        self.event = threading.Event()


class UdpEngine(rudp_peer.Peer):
    """This peer's reliable-UDP socket: rudp_peer.py's engine on a thread of its
    own. Everything that touches the engine runs on that thread (post, call)."""

    def __init__(self, bind="0.0.0.0"):
        rudp_peer.Peer.__init__(self, True, False, (bind, 0))
        self.calls = queue.Queue()
        self.wake_r, self.wake_w = socket.socketpair()
        self.extra_sockets[self.wake_r] = self.run_calls
        self.channels = {}  # engine connection id -> UdpChannel
        self.waiters = []
        threading.Thread(target=self.run, daemon=True).start()

    def out(self, line):
        pass  # the engine's datagram lines would drown this peer's events

    def post(self, fn):
        self.calls.put(fn)
        self.wake_w.send(b"x")

    def call(self, fn):
        done = queue.Queue()

        def run():
            try:
                done.put((True, fn()))
            except Exception as exc:  # handed to the caller
                done.put((False, exc))

        self.post(run)
        ok, value = done.get(timeout=ROAD_WAIT_S)
        if not ok:
            raise value
        return value

    def run_calls(self, sock):
        sock.recv(4096)
        while True:
            try:
                fn = self.calls.get_nowait()
            except queue.Empty:
                return
            fn()

    # The engine's thread.
    def connected(self, c, accepted):
        rudp_peer.Peer.connected(self, c, accepted)
        channel = self.channels.get(c.id)
        if channel:
            channel.on_connected()

    def deliver(self, c, data):
        channel = self.channels.get(c.id)
        if channel:
            channel.on_data(data)

    def finish(self, c, reason):
        rudp_peer.Peer.finish(self, c, reason)
        channel = self.channels.pop(c.id, None)
        if channel:
            channel.on_closed()

    def on_foreign(self, data, addr):
        for w in self.waiters:
            if w.match(data, addr):
                self.waiters.remove(w)
                w.got = (data, addr)
                w.event.set()
                return

    def send_message(self, cid, data):
        c = self.conns.get(cid)
        if c is not None:
            self.enqueue(c, True, data)

    def hang_up(self, cid):
        c = self.conns.get(cid)
        if c is not None and c.state == 3:
            c.state = 8
            self.send(c, 5, 0, 8)

    # Any thread.
    def open(self, addr, mode):
        channel = UdpChannel(self)

        def start():
            channel.id = self.connect(addr[0], addr[1], mode)
            self.channels[channel.id] = channel

        self.call(start)
        return channel

    def watch(self, match):
        w = Waiter(match)
        self.call(lambda: self.waiters.append(w))
        return w

    def forget(self, w):
        self.call(lambda: w in self.waiters and self.waiters.remove(w))

    def repeat_until(self, datagrams, w, what):
        """Sends each (data, addr, every, first) after `first` seconds and
        then every `every` seconds until w is taken; the datagram it took."""
        start = time.monotonic()
        deadline = start + ROAD_WAIT_S
        due = [start + d[3] for d in datagrams]
        while not w.event.is_set():
            now = time.monotonic()
            if now > deadline:
                self.forget(w)
                raise RoadFailed("no_" + what)
            for i, (data, addr, every, _) in enumerate(datagrams):
                if due[i] <= now:
                    due[i] = now + every
                    self.post(lambda d=data, a=addr: self.sock.sendto(d, a))
            w.event.wait(max(0.01, min(due) - time.monotonic()))
        return w.got


def address_query(sock, relay, p2pmode):
    """The access-address text the host answers an address query with."""
    sock.sendall(b"GET query_remote_address?p2pmode=%d HTTP/1.1\r\nHost: %s\r\n\r\n" % (p2pmode, relay.encode()))
    sock.settimeout(ROAD_WAIT_S)
    head, rest = recv_http_head(sock)
    if head is None:
        raise RoadFailed("query_closed")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "-"
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    body = rest + (recv_exact(sock, length - len(rest)) if length > len(rest) else b"")
    sock.settimeout(None)
    return status, body[:length].decode("latin-1")


def take_road(peer, name, kind, addr_text, fields):
    try:
        if kind in HEADS:
            sock = open_tcp(addr_text, fields.get("source"))
            sock.sendall(HEADS[kind])
            local = "%s:%d" % sock.getsockname()
        elif kind == "udp":
            sock = udp_road(peer, address(addr_text), fields)
            local = "%s:%d" % (fields.get("source", "0.0.0.0"), peer.engine(fields.get("source")).port)
        elif kind == "punch":
            sock, local = punch_road(peer, name, addr_text, fields)
        else:
            raise RoadFailed("unknown_road")
    except (RoadFailed, OSError, EOFError, ValueError, queue.Empty) as exc:
        say("ROAD conn=%s road=%s error=%s" % (name, kind, str(exc).replace(" ", "_") or type(exc).__name__))
        return
    peer.conns[name] = Connection(peer, name, sock)
    say("ROAD conn=%s road=%s local=%s" % (name, kind, local))


def multi_channel_hello(session):
    """The 48 bytes that open a multi-channel stream's P2P channel over
    reliable UDP: byte 4 is 0xF4, the session id starts at byte 16."""
    hello = bytearray(48)
    hello[4] = 0xF4
    sid = session.encode("latin-1")[:32]
    hello[16:16 + len(sid)] = sid
    return bytes(hello)


def udp_road(peer, addr, fields):
    channel = peer.engine(fields.get("source")).open(addr, int(fields.get("mode", 2)))
    if not channel.wait_connected(ROAD_WAIT_S):
        channel.close()
        raise RoadFailed("no_connection")
    return channel


def punch_road(peer, name, relay, fields):
    engine = peer.engine()
    query = open_tcp(relay, fields.get("source"))
    peer.queries[name] = query
    status, text = address_query(query, relay, int(fields.get("p2pmode", 0)))
    say("ACCESS conn=%s status=%s text=%s" % (name, status, text or "-"))
    found = re.search(r"UdpAddress=ZKSRC://([0-9.]+):([0-9]+)/([0-9]+)/;", text)
    if status != "200" or not found:
        raise RoadFailed("no_udp_address")
    server = (found.group(1), int(found.group(2)))
    local_ip = routed_address(server)

    asked = engine.watch(lambda data, addr: addr == server and data.startswith(b"P2PANSWER"))
    request = ("P2PREQ %s %s %d" % (found.group(3), local_ip, engine.port)).encode()
    answer = engine.repeat_until([(request, server, ASK_EVERY_S, 0)], asked, "p2p_answer")[0].decode("latin-1")
    items = dict(w.split("=", 1) for w in answer.split()[1:] if "=" in w)
    if not {"public", "local", "you"} <= set(items):
        raise RoadFailed("host_not_at_server")
    say("P2P-ANSWER conn=%s public=%s local=%s you=%s" % (name, items["public"], items["local"], items["you"]))
    public, host_local, you = address(items["public"]), address(items["local"]), address(items["you"])

    # The host punches for a few seconds after each request: one that came
    # too late for this side's hellos is asked again.
    hello = hole_punch_hello(local_ip, engine.port, you[0], you[1])
    sends = [(hello, public, PUNCH_EVERY_S, 0), (request, server, ASK_AGAIN_S, ASK_AGAIN_S)]
    if host_local[0] != public[0]:
        sends.append((hello, host_local, PUNCH_EVERY_S, 0))
    heard = engine.watch(lambda data, addr: addr == public and len(data) >= 36 and data[:4] in (b"rtun", b"stbc"))
    engine.repeat_until(sends, heard, "host_hello")
    say("PUNCHED conn=%s from=%s:%d" % (name, public[0], public[1]))
    return udp_road(peer, public, fields), "%s:%d" % (local_ip, engine.port)


class ControllingPeer:
    def __init__(self):
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.bind(("127.0.0.1", 0))
        self.conns = {}
        self.queries = {}  # NAME -> the address query's connection of a punched road
        self.udp = {}  # bind address -> UdpEngine
        self.udp_lock = threading.Lock()

    def engine(self, bind=None):
        """The reliable-UDP socket bound to `bind` (0.0.0.0 when None), made
        on first use."""
        bind = bind or "0.0.0.0"
        with self.udp_lock:
            if bind not in self.udp:
                self.udp[bind] = UdpEngine(bind)
            return self.udp[bind]

    def command(self, text):
        w = text.split()
        cmd = w[0]
        if cmd in ("connect", "mcforward"):
            head = unhex(w[3]) if cmd == "mcforward" else b""
            source = w[4 if cmd == "mcforward" else 3] if len(w) > (4 if cmd == "mcforward" else 3) else None
            sock = open_tcp(w[2], source)
            local = "%s:%d" % sock.getsockname()
            if cmd == "mcforward":
                sock.sendall(head)
                sock = MultiChannel(w[1], sock)
            self.conns[w[1]] = Connection(self, w[1], sock)
            say("CONNECTED conn=%s local=%s" % (w[1], local))
            return "OK " + local
        if cmd == "http":
            return http_request(*w[1:])
        if cmd == "road":
            fields = dict(item.split("=", 1) for item in w[4:])
            threading.Thread(target=take_road, args=(self, w[1], w[2], w[3], fields), daemon=True).start()
            return "OK"
        c = self.conns[w[1]]
        if cmd == "mcp2p":
            after = int(w[5]) if len(w) > 5 else 0
            c.sock.plan_p2p(w[2], unhex(w[3]), w[4] if len(w) > 4 else None, after)
            return "OK"
        if cmd == "mcudp":
            after = int(w[5]) if len(w) > 5 else 0

            def open_udp(address_text, source):
                return udp_road(self, address(address_text), {"source": source} if source else {})

            c.sock.plan_p2p(w[2], multi_channel_hello(w[3]), w[4] if len(w) > 4 else None, after, open_udp)
            return "OK"
        if cmd == "channels":
            return c.sock.report()
        if cmd == "raw":
            c.write(unhex(w[2]))
        elif cmd == "logon":
            c.write(logon_message(dict(item.split("=", 1) for item in w[2:])))
        elif cmd == "send":
            chunk = int(w[4]) if len(w) > 4 else 65536
            threading.Thread(target=c.send_data, args=(int(w[2]), int(w[3]), chunk), daemon=True).start()
        elif cmd == "echo":
            chunk = int(w[4]) if len(w) > 4 else 65536
            threading.Thread(target=c.echo, args=(int(w[2]), int(w[3]), chunk), daemon=True).start()
        elif cmd == "expect":
            c.set_expect(int(w[2]))
        elif cmd == "ack":
            if w[2] == "once":
                c.report()
            else:
                with c.state:
                    c.ack_mode = w[2]
                    c.ack_every = int(w[3]) if len(w) > 3 else 0
                    c.next_report = c.data_total + c.ack_every
                if w[2] == "auto":
                    c.report()
        elif cmd == "ratereq":
            c.write(message(MSG_RATE_REQ, b""))
        elif cmd == "keepalive":
            c.write(message(int(w[2], 16), unhex(w[3])))
        elif cmd == "hold":
            c.set_held(True)
        elif cmd == "release":
            c.set_held(False)
        elif cmd == "stats":
            return c.stats()
        elif cmd == "desktop":
            if c.desktop is None:
                c.desktop = DesktopSide(c)
            return c.desktop.command(w[2:])
        elif cmd == "close":
            for sock in (c.sock, self.queries.pop(w[1], None)):
                if sock is None:
                    continue
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        else:
            return "ERR unknown"
        return "OK"

    def run(self):
        port = self.ctl.getsockname()[1]
        say("READY %d %d" % (port, port))
        while True:
            text, addr = self.ctl.recvfrom(65536)
            if text.strip() == b"quit":
                self.ctl.sendto(b"OK", addr)
                return
            try:
                answer = self.command(text.decode())
            except (KeyError, IndexError, ValueError, OSError, binascii.Error) as exc:
                answer = "ERR %s" % exc
            self.ctl.sendto(answer.encode(), addr)



# ---- Remote desktop ----------------------------------------------------------
#
# In control mode, "desktop NAME WHAT ..." sends one desktop message as plugin
# data on connection NAME; from then on the data NAME receives after the
# logon result is read as desktop messages. WHAT:
#   enum                 screen enumeration request (0xF2/0x14)
#   switch INDEX         screen switch (0xF2/0x12, u32 index)
#   start                capture start: CONTROL_MESSAGE module 1, control 1,
#                        an empty init chain
#   startdeferred        capture start whose init chain asks for the
#                        configuration (0xF2/0x0F): capture waits for resume
#   resume               0x01/0x36
#   stop                 CONTROL_MESSAGE module 1, control 2
#   query                black-screen support query (0xF2/0x0E): its answer
#                        (0x01/0x33) comes after everything asked before it
#   mouse KIND X Y       mouse message (type 0x03): kind, x and y from 0 to
#                        32767 across the selected screen
#   text N CHARS         typed text (type 0x1F): u32 N, then N UTF-16LE
#                        units, CHARS repeated
#   frames PATH          the H.264 of every later frame (past the 20-byte
#                        frame head) is appended to PATH (sends nothing)
# Heads: u32 length of what follows the 8-byte head, byte type, 3 zero bytes;
# a nested message has a second such head whose length counts its body.
# Events, in arrival order: "DESKTOP conn=NAME kind=TT/SS size=N body=HEX"
# (body from message offset 16, at most 64 bytes; a CONTROL_MESSAGE echo is
# kind=F3/00 with the body from offset 8) and, for a frame (0x01/0x09),
# "FRAME conn=NAME n=N rect=L,T,R,B number=F key=K bytes=B t=NS ok=0|1": n the
# agent's part, F and K from its frame head, B the whole message, t the
# arrival on the monotonic clock in nanoseconds; ok=1 when the outer length is
# n + 20, the inner n + 8 and the 4 bytes after the frame are zero.

DESKTOP_HEAD = struct.Struct("<IB3x")


def desktop_nested(msg_type, sub_type, body=b""):
    return DESKTOP_HEAD.pack(8 + len(body), msg_type) + DESKTOP_HEAD.pack(len(body), sub_type) + body


def desktop_control(module, control, tail=b""):
    body = struct.pack("<B3xI", module, control) + tail
    return DESKTOP_HEAD.pack(len(body), 0xF3) + body


class DesktopSide:
    def __init__(self, conn):
        self.conn = conn
        self.pending = b""
        self.frames_path = None

    def command(self, w):
        what = w[0]
        if what == "frames":
            self.frames_path = w[1]
            open(self.frames_path, "wb").close()
            return "OK"
        if what == "enum":
            msg = desktop_nested(0xF2, 0x14)
        elif what == "switch":
            msg = desktop_nested(0xF2, 0x12, struct.pack("<I", int(w[1])))
        elif what == "start":
            msg = desktop_control(1, 1, struct.pack("<I", 0))
        elif what == "startdeferred":
            chain = desktop_nested(0xF2, 0x0F)
            msg = desktop_control(1, 1, struct.pack("<I", len(chain)) + chain)
        elif what == "resume":
            msg = desktop_nested(0x01, 0x36)
        elif what == "stop":
            msg = desktop_control(1, 2)
        elif what == "query":
            msg = desktop_nested(0xF2, 0x0E)
        elif what == "mouse":
            msg = DESKTOP_HEAD.pack(8, 0x03) + struct.pack("<B3xhh", int(w[1]), int(w[2]), int(w[3]))
        elif what == "text":
            count = int(w[1])
            units = (w[2] * (count // len(w[2]) + 1))[:count].encode("utf-16-le")
            msg = DESKTOP_HEAD.pack(4 + len(units), 0x1F) + struct.pack("<I", count) + units
        else:
            return "ERR unknown"
        self.conn.write(message(MSG_DATA, struct.pack("<I", len(msg)) + msg))
        return "OK"

    def feed(self, data):
        self.pending += data
        while len(self.pending) >= 8:
            outer, msg_type = DESKTOP_HEAD.unpack_from(self.pending)
            if len(self.pending) < 8 + outer:
                return
            msg, self.pending = self.pending[: 8 + outer], self.pending[8 + outer :]
            self.on_message(msg_type, msg)

    def on_message(self, msg_type, msg):
        name = self.conn.name
        if msg_type == 0xF3:
            say("DESKTOP conn=%s kind=F3/00 size=%d body=%s" % (name, len(msg), msg[8:72].hex()))
            return
        inner, sub_type = DESKTOP_HEAD.unpack_from(msg, 8) if len(msg) >= 16 else (0, 0)
        if msg_type == 0x01 and sub_type == 0x09 and len(msg) >= 48:
            self.on_frame(msg, inner)
            return
        say("DESKTOP conn=%s kind=%02X/%02X size=%d body=%s" % (name, msg_type, sub_type, len(msg),
                                                                msg[16:80].hex()))

    def on_frame(self, msg, inner):
        t = time.monotonic_ns()
        n = len(msg) - 28
        outer = DESKTOP_HEAD.unpack_from(msg)[0]
        ok = outer == n + 20 and inner == n + 8 and msg[-4:] == b"\0\0\0\0"
        rect = struct.unpack_from("<hhhh", msg, 16)
        number, key = struct.unpack_from("<HB", msg, 24 + 16)
        if self.frames_path:
            with open(self.frames_path, "ab") as f:
                f.write(msg[24 + 20 : 24 + n])
        say("FRAME conn=%s n=%d rect=%d,%d,%d,%d number=%d key=%d bytes=%d t=%d ok=%d" % (
            self.conn.name, n, rect[0], rect[1], rect[2], rect[3], number, key, len(msg), t, 1 if ok else 0))


# ---- File-transfer plugin ---------------------------------------------------
#
# With --file HOST:PORT the peer speaks the "file" plugin's messages on a
# connection that carries them as they are (with "--logon SESSION" next: on a
# plugin stream, see PluginFilePeer), and runs the commands that follow in
# order (each word a separate argument):
#   list PATH                 LISTING <message bytes> <records>, then one REC
#                             line per record (tab-separated: entry count,
#                             attributes, size, the three FILETIMEs, single
#                             flag, the five strings as file-system bytes)
#   listcheck PATH DIR        lists PATH and checks every record against
#                             os.lstat of DIR's entries (and os.stat of DIR):
#                             LISTCHECK OK <entries> or LISTCHECK BAD <why>
#   mkdir PATH | delete PATH  RESPOND <result> <error>
#   rename SRC DST            RESPOND <result> <error>
#   download PATH OUT         PIECE <bytes> <flags> <size field> per piece,
#                             then DOWNLOADED <bytes> <sha256> (or RESPOND),
#                             then EXTRA-IGNORED when one more control message
#                             after the end drew no answer
#   upload LOCAL DEST         ACCEPT <code> <offset>, the pieces (131072 bytes,
#                             each sent once the previous one is acknowledged),
#                             then UPLOADED <acknowledged> or RESPOND -1 <error>
#   uploadcut LOCAL DEST N    as upload, but once N bytes are sent it resets
#                             the connection without waiting for answers and
#                             ends (CUT <bytes sent>)
#   uploadafter LOCAL DEST    as upload, but the whole local file goes after
#                             the offset the host names
#   listed LIST-DIR           lists LIST-DIR and, by the strings the listing
#                             gave, downloads, renames (+".r") and deletes
#                             each file: ENTRY <name> <sha256> <rename> <delete>
#   raw HEX                   sends the bytes; RAW-SILENT when nothing answered
#   reconnect
# Paths are taken as file-system bytes (non-UTF-8 bytes go out as U+DC80 to
# U+DCFF); "u16hex:" followed by hex gives the UTF-16LE bytes as they are.
# Every answer's ids are checked (BAD-IDS <what>). ERROR <text> on failure,
# DONE at the end.

FILE_HEAD = struct.Struct("<IB3xIB3xII")
FILE_DATA = struct.Struct("<IIIII")
FILE_RECORD = struct.Struct("<IIIIQQQQ10HIII")
FILE_PIECE = 131072


def file_text(arg):
    return os.fsencode(arg).decode("utf-8", "surrogateescape")


def wire_path(arg):
    if arg.startswith("u16hex:"):
        return bytes.fromhex(arg[7:]) + b"\0\0"
    return file_text(arg).encode("utf-16-le", "surrogatepass") + b"\0\0"


def fs_bytes(text):
    try:
        return text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "surrogatepass")


def filetime(seconds):
    return int(seconds) * 10000000 + 116444736000000000


class FilePeer:
    def __init__(self, address_text):
        self.address = address_text
        self.sock = None
        self.next_id = 100
        self.connect()

    def connect(self):
        self.sock = socket.create_connection(address(self.address), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # The connection's bytes as the plugin sees them.
    def write(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        return recv_exact(self.sock, n)

    def send(self, msg_id, receiver, sender, body=b""):
        total = FILE_HEAD.size + len(body)
        self.write(FILE_HEAD.pack(total - 8, 8, total - 16, msg_id, receiver, sender) + body)

    def recv(self):
        first = self.read_exact(8)
        rest = self.read_exact(struct.unpack_from("<I", first)[0])
        data = first + rest
        outer, kind, inner, msg_id, receiver, sender = FILE_HEAD.unpack_from(data)
        if kind != 8 or inner != len(data) - 16:
            say("BAD-HEAD kind=%d inner=%d size=%d" % (kind, inner, len(data)))
        return msg_id, receiver, sender, data[24:]

    def request(self, msg_id, body, receiver=0):
        self.next_id += 1
        self.send(msg_id, receiver, self.next_id, body)
        return self.next_id

    def expect_ids(self, what, receiver, want_receiver, sender=None, want_sender=None):
        if receiver != want_receiver or (want_sender is not None and sender != want_sender):
            say("BAD-IDS %s %d/%s" % (what, receiver, sender))

    def respond_of(self, mine, msg_id, receiver, sender, body):
        if msg_id != 0x14 or len(body) != 8:
            raise EOFError("expected a respond, got id 0x%x of %d bytes" % (msg_id, len(body)))
        self.expect_ids("respond", receiver, mine)
        return struct.unpack("<iI", body)

    # A request that draws nothing: the answer to a listing of a missing
    # path must be the next message.
    def barrier(self):
        mine = self.request(0x01, b"\0\0" + wire_path("/nonexistent/barrier"))
        early = []
        while True:
            msg_id, receiver, sender, body = self.recv()
            if msg_id == 0x02 and receiver == mine:
                return early
            early.append((msg_id, receiver, sender, body))

    def list(self, path):
        mine = self.request(0x01, b"\0\0" + wire_path(path))
        msg_id, receiver, sender, body = self.recv()
        if msg_id != 0x02:
            raise EOFError("expected a listing, got id 0x%x" % msg_id)
        self.expect_ids("listing", receiver, mine, sender, 0xFFFFFFFF)
        return 24 + len(body), self.records(body)

    def records(self, body):
        out = []
        pos = 0
        if body == b"\0\0\0\0":
            return out
        while pos < len(body):
            fields = FILE_RECORD.unpack_from(body, pos)
            fixed, count, zero8, attrs, size, ctime, mtime, atime = fields[:8]
            spans = fields[8:18]
            single, zero72, zero76 = fields[18:21]
            if fixed != 80 or zero8 or zero72 or zero76:
                raise EOFError("record fixed part %d/%d/%d/%d" % (fixed, zero8, zero72, zero76))
            strings = []
            expect = 80
            for i in range(5):
                offset, length = spans[2 * i], spans[2 * i + 1]
                if offset != expect:
                    raise EOFError("string %d at %d, expected %d" % (i + 1, offset, expect))
                raw = body[pos + offset:pos + offset + length]
                if length and raw[-2:] != b"\0\0":
                    raise EOFError("string %d not terminated" % (i + 1))
                strings.append(raw[:-2].decode("utf-16-le", "surrogatepass") if length else "")
                expect = offset + length
            out.append(dict(count=count, attrs=attrs, size=size, ctime=ctime, mtime=mtime, atime=atime,
                            single=single, strings=strings))
            pos += expect
        return out

    def cmd_list(self, path):
        total, records = self.list(path)
        say("LISTING %d %d" % (total, len(records)))
        for r in records:
            fields = [str(v) for v in (r["count"], r["attrs"], r["size"], r["ctime"], r["mtime"], r["atime"],
                                       r["single"])]
            line = ("REC\t" + "\t".join(fields) + "\t").encode() + b"\t".join(fs_bytes(s) for s in r["strings"])
            with out_lock:
                sys.stdout.flush()
                sys.stdout.buffer.write(line + b"\n")
                sys.stdout.buffer.flush()

    def cmd_listcheck(self, path, directory):
        _, records = self.list(path)
        problems = []
        local = os.fsencode(directory)
        if not records:
            say("LISTCHECK BAD no records")
            return
        first, entries = records[0], records[1:]
        host = first["strings"][0]
        st = os.stat(local)
        want_first = dict(count=len(entries), attrs=16, size=st.st_size, ctime=filetime(st.st_ctime),
                          mtime=filetime(st.st_mtime), atime=filetime(st.st_atime), single=0)
        for key, value in want_first.items():
            if first[key] != value:
                problems.append("first %s %d != %d" % (key, first[key], value))
        names = sorted(os.listdir(local))
        if sorted(fs_bytes(r["strings"][2]) for r in entries) != names:
            problems.append("names differ")
        for r in entries:
            name = r["strings"][2]
            try:
                est = os.lstat(os.path.join(local, fs_bytes(name)))
            except OSError as exc:
                problems.append("lstat %r: %s" % (name, exc))
                continue
            ext = name.rsplit(".", 1)[1] if "." in name and not name.endswith(".") else "unknown"
            want = dict(count=0, attrs=16 if stat.S_ISDIR(est.st_mode) else 128, size=est.st_size,
                        ctime=filetime(est.st_ctime), mtime=filetime(est.st_mtime), atime=filetime(est.st_atime),
                        single=0)
            for key, value in want.items():
                if r[key] != value:
                    problems.append("%r %s %d != %d" % (name, key, r[key], value))
            want_strings = ["//" + (host + "/" + name).replace("/", "\\"), "//" + host.replace("/", "\\"), name, ext,
                            name]
            if r["strings"] != want_strings:
                problems.append("%r strings %r" % (name, r["strings"]))
        if problems:
            say("LISTCHECK BAD " + "; ".join(problems[:5]))
        else:
            say("LISTCHECK OK %d" % len(entries))

    def simple(self, msg_id, body):
        mine = self.request(msg_id, body)
        result, error = self.respond_of(mine, *self.recv())
        say("RESPOND %d %d" % (result, error))
        return result

    def cmd_mkdir(self, path):
        self.simple(0x0A, wire_path(path))

    def cmd_delete(self, path):
        self.simple(0x07, wire_path(path))

    def cmd_rename(self, source, destination):
        self.simple(0x08, wire_path(source) + wire_path(destination))

    def download(self, body, out_path):
        mine = self.request(0x03, body)
        digest = hashlib.sha256()
        received = 0
        out = open(out_path, "wb")
        try:
            while True:
                msg_id, receiver, sender, data = self.recv()
                if msg_id == 0x14:
                    result, error = self.respond_of(mine, msg_id, receiver, sender, data)
                    say("RESPOND %d %d" % (result, error))
                    return None
                if msg_id != 0x05:
                    raise EOFError("expected data, got id 0x%x" % msg_id)
                self.expect_ids("data", receiver, mine)
                flags, header, n, size_field, zero = FILE_DATA.unpack_from(data)
                piece = data[header:header + n]
                if header != 20 or zero or len(piece) != n:
                    raise EOFError("data header %d/%d/%d" % (header, zero, len(piece)))
                say("PIECE %d %d %d" % (n, flags, size_field))
                out.write(piece)
                digest.update(piece)
                received += n
                if flags & 1:
                    break
                self.send(0x06, sender, mine)
        finally:
            out.close()
        say("DOWNLOADED %d %s" % (received, digest.hexdigest()))
        # One more control message: the transfer is gone, nothing answers.
        self.send(0x06, sender, mine)
        early = self.barrier()
        say("EXTRA-IGNORED" if not early else "EXTRA-ANSWERED 0x%x" % early[0][0])
        return digest.hexdigest()

    def cmd_download(self, path, out_path):
        self.download(wire_path(path), out_path)

    def upload(self, local, destination, cut_after=None, whole=False):
        with open(os.fsencode(local), "rb") as f:
            data = f.read()
        source = wire_path(local)
        dest = wire_path(destination)
        body = struct.pack("<HHHHI", 12, len(source), 12 + len(source), len(dest), 0) + source + dest
        mine = self.request(0x04, body)
        msg_id, receiver, sender, answer = self.recv()
        if msg_id == 0x14:
            result, error = self.respond_of(mine, msg_id, receiver, sender, answer)
            say("RESPOND %d %d" % (result, error))
            return
        if msg_id != 0x06 or len(answer) != 12:
            raise EOFError("expected transfer control, got id 0x%x" % msg_id)
        self.expect_ids("accept", receiver, mine)
        transfer = sender
        code, offset = struct.unpack("<IQ", answer)
        say("ACCEPT %d %d" % (code, offset))
        # Resuming sends what follows the offset; "whole" sends the whole
        # local file after it.
        start = 0 if whole else min(offset, len(data))
        pos = start
        first = True
        acked = offset
        while True:
            end = min(len(data), pos + FILE_PIECE)
            last = end == len(data)
            flags = 0x08 | (0x02 if first else 0) | (0x01 if last else 0)
            header = FILE_DATA.pack(flags, 20, end - pos, len(data) & 0xFFFFFFFF, 0)
            self.send(0x05, transfer, mine, header + data[pos:end])
            first = False
            sent_to = offset + end - start
            if cut_after is not None and end >= cut_after:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
                say("CUT %d" % (end - start))
                return "stop"
            msg_id, receiver, sender, answer = self.recv()
            if msg_id == 0x14:
                result, error = self.respond_of(mine, msg_id, receiver, sender, answer)
                self.expect_ids("failure", receiver, mine, sender, transfer)
                say("RESPOND %d %d" % (result, error))
                say("ACKED %d" % acked)
                return
            code, count = struct.unpack("<IQ", answer)
            self.expect_ids("ack", receiver, mine, sender, transfer)
            if code != 0 or count != sent_to:
                say("BAD-ACK %d %d expected %d" % (code, count, sent_to))
            acked = count
            pos = end
            if last:
                break
        for msg_id, receiver, sender, answer in self.barrier():
            if msg_id == 0x14:
                result, error = struct.unpack("<iI", answer)
                say("RESPOND %d %d" % (result, error))
                return
        say("UPLOADED %d" % acked)

    def cmd_upload(self, local, destination):
        self.upload(local, destination)

    def cmd_uploadcut(self, local, destination, cut_after):
        return self.upload(local, destination, cut_after=int(cut_after))

    def cmd_uploadafter(self, local, destination):
        self.upload(local, destination, whole=True)

    def cmd_listed(self, directory):
        _, records = self.list(directory)
        for r in records[1:]:
            if r["attrs"] != 128:
                continue
            full = r["strings"][0].encode("utf-16-le", "surrogatepass") + b"\0\0"
            renamed = (r["strings"][0] + ".r").encode("utf-16-le", "surrogatepass") + b"\0\0"
            digest = self.download(full, os.devnull)
            mine = self.request(0x08, full + renamed)
            rename_result, _ = self.respond_of(mine, *self.recv())
            mine = self.request(0x07, renamed)
            delete_result, _ = self.respond_of(mine, *self.recv())
            line = b"ENTRY " + fs_bytes(r["strings"][2]) + (" %s %d %d" % (digest, rename_result,
                                                                        delete_result)).encode()
            with out_lock:
                sys.stdout.flush()
                sys.stdout.buffer.write(line + b"\n")
                sys.stdout.buffer.flush()

    def cmd_raw(self, hex_bytes):
        self.write(bytes.fromhex(hex_bytes))
        early = self.barrier()
        say("RAW-SILENT" if not early else "RAW-ANSWERED 0x%x" % early[0][0])

    def cmd_reconnect(self):
        self.sock.close()
        self.connect()


class PluginFilePeer(FilePeer):
    """The same commands over a plugin stream: the connection starts with the
    plugin logon (Host "ZKOBS://<host>.file", the session), the host's logon
    result is the first 24 bytes of plugin data, and every file message
    travels inside plugin-data messages (0x20006). This peer consumes what
    arrives at once and reports it (0x20008) every 256 KiB and whenever the
    host asks (0x20009)."""

    REPORT_EVERY = 262144

    def __init__(self, address_text, session):
        self.session = session
        FilePeer.__init__(self, address_text)

    def connect(self):
        FilePeer.connect(self)
        self.pending = b""
        self.consumed = 0
        self.reported = 0
        text = ("Host:ZKOBS://box.file\nSession:%s\n" % self.session).encode()
        code = struct.pack("<HH", 1, len(text)) + text
        total = 40 + len(code)
        head = b"file" + struct.pack("<IIIII", 0x1040, total, 0x20001, 0, total - 24)
        self.sock.sendall(head + struct.pack("<IIII", 0, 0, len(code), 0) + code)
        result = self.read_exact(24)
        kind, sub, code_value, second = struct.unpack_from("<4xB7xB3xII", result)
        say("LOGON %d" % code_value)
        if kind != 0xF2 or sub != 2 or code_value != 1:
            raise EOFError("logon refused: %d" % code_value)

    def velk(self, msg_type, body):
        return struct.pack("<IIIII", 0, 0x1040, 20 + len(body), msg_type, 0) + body

    def write(self, data):
        self.sock.sendall(self.velk(0x20006, struct.pack("<I", len(data)) + data))

    def report(self):
        self.reported = self.consumed
        self.sock.sendall(self.velk(0x20008, struct.pack("<IQ", self.consumed & 0xFFFFFFFF, self.consumed)))

    def read_exact(self, n):
        while len(self.pending) < n:
            head = recv_exact(self.sock, 20)
            total, msg_type = struct.unpack_from("<II", head, 8)
            body = recv_exact(self.sock, total - 20)
            msg_type &= 0xFFFFFF
            if msg_type == 0x20006:
                length = struct.unpack_from("<I", body)[0]
                self.pending += body[4:4 + length]
                self.consumed += length
                if self.consumed - self.reported >= self.REPORT_EVERY:
                    self.report()
            elif msg_type == 0x20009:
                self.report()
        data, self.pending = self.pending[:n], self.pending[n:]
        return data


FILE_COMMANDS = {"list": 1, "listcheck": 2, "mkdir": 1, "delete": 1, "rename": 2, "download": 2, "upload": 2,
                 "uploadcut": 3, "uploadafter": 2, "listed": 1, "raw": 1, "reconnect": 0}


def file_main(argv):
    words = argv[1:]
    try:
        if words[:1] == ["--logon"]:
            peer = PluginFilePeer(argv[0], words[1])
            words = words[2:]
        else:
            peer = FilePeer(argv[0])
    except (OSError, EOFError, struct.error) as exc:
        say("ERROR %s" % exc)
        return
    try:
        while words:
            name = words[0]
            arity = FILE_COMMANDS.get(name)
            if arity is None or len(words) < 1 + arity:
                raise EOFError("bad command %r" % name)
            if getattr(peer, "cmd_" + name)(*words[1:1 + arity]) == "stop":
                return
            words = words[1 + arity:]
    except (OSError, EOFError, struct.error) as exc:
        say("ERROR %s" % exc)
        return
    say("DONE")


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--file":
        return file_main(sys.argv[2:])
    if "--control" in sys.argv[1:]:
        ControllingPeer().run()
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--forward")
    parser.add_argument("--forward-head", default="")
    parser.add_argument("--p2p")
    parser.add_argument("--p2p-head", default="")
    parser.add_argument("--bytes", type=int, default=1 << 20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--switch-after", type=int, default=0)
    parser.add_argument("--shake-size", type=int, default=12)
    parser.add_argument("--close-forward", action="store_true")
    parser.add_argument("--kill-p2p-after", type=int)
    parser.add_argument("--second-forward", action="store_true")
    args = parser.parse_args()
    Transfer(args).run()


if __name__ == "__main__":
    main()
