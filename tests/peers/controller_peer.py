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
"""

import argparse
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


def main():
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
