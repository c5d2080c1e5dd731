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
  raw NAME HEX                      bytes as they are ("-": none)
  logon NAME [key=value ...]        a logon message; keys: tag, host,
                                    session, text (hex, replaces the
                                    new-form text), version, tlen (T), clen
                                    (L), n, type, cut (send only the first
                                    bytes)
  send NAME BYTES SEED [CHUNK]      plugin data of random.Random(SEED)
                                    .randbytes(BYTES), CHUNK bytes a message
                                    (65536), in the background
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
  close NAME | quit (answered, then the peer ends)
Events: CONNECTED conn=NAME local=ADDR, RESULT conn=NAME code=C second=S,
RATE conn=NAME low=N consumed=N, RATE-REQ conn=NAME, KEEPALIVE conn=NAME
type=T hex=H, SENT conn=NAME bytes=N sha256=H, RECEIVED conn=NAME bytes=N
sha256=H max_unacked=N, CLOSED conn=NAME. max_unacked is the most data
bytes received beyond the last report this peer sent.
"""

import argparse
import binascii
import hashlib
import random
import select
import socket
import struct
import sys
import threading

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
                say("RESULT conn=%s code=%d second=%d" % (self.name, code, second))
                return
            report = False
            with self.state:
                self.received += len(data)
                self.digest.update(data)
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


class ControllingPeer:
    def __init__(self):
        self.ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.ctl.bind(("127.0.0.1", 0))
        self.conns = {}

    def command(self, text):
        w = text.split()
        cmd = w[0]
        if cmd == "connect":
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.bind((w[3] if len(w) > 3 else "127.0.0.1", 0))
            sock.settimeout(30)
            sock.connect(address(w[2]))
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.conns[w[1]] = Connection(self, w[1], sock)
            local = "%s:%d" % sock.getsockname()
            say("CONNECTED conn=%s local=%s" % (w[1], local))
            return "OK " + local
        c = self.conns[w[1]]
        if cmd == "raw":
            c.write(unhex(w[2]))
        elif cmd == "logon":
            c.write(logon_message(dict(item.split("=", 1) for item in w[2:])))
        elif cmd == "send":
            chunk = int(w[4]) if len(w) > 4 else 65536
            threading.Thread(target=c.send_data, args=(int(w[2]), int(w[3]), chunk), daemon=True).start()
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
        elif cmd == "close":
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.sock.close()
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


def main():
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
