#!/usr/bin/env python3
"""An X display that passes its clients on to another display and breaks
their connections where a test says: for tests of a client whose X server
goes away at a chosen point (one that ends as soon as it is reached, or in
the middle of a run of requests), with no race against the server's end.

Usage: x_display_proxy.py NUMBER SERVER [--cut-requests N] [--cut-key-bytes B]
  Listens as display :NUMBER (the socket /tmp/.X11-unix/XNUMBER and the lock
  file /tmp/.XNUMBER-lock) and connects each client to display :SERVER
  through its socket in /tmp/.X11-unix; SERVER "none": every connection is
  closed as soon as it is accepted, as a server that dies at once would.
  --cut-requests N   a connection is closed instead of passing on its
                     request N + 1 (the set-up does not count)
  --cut-key-bytes B  a connection is closed right after it passed on the key
                     event that brings the bytes of its XTEST key events
                     (FakeInput of KeyPress or KeyRelease, 36 bytes each) to B
A connection is broken in two steps: the client's side is closed at once,
and the server's only after the server answered a GetInputFocus (opcode 43)
that the proxy sends after the client's last request, so that the server has
carried out every request passed on (a server that finds its client gone
drops the requests it has not read yet: a key pressed and never released).
Prints "READY" once it listens, "CONNECTION <k>" as it accepts its k-th
connection, "CUT <k> requests=<r> key_bytes=<b>" when it breaks one, and on
SIGUSR1 "CONNECTIONS <n>", the connections accepted so far. Runs until
SIGTERM.

The X protocol as far as the cuts need it: the client's set-up (12 bytes:
byte order 'l' or 'B', then at offset 6 and 8 the lengths of the
authorisation name and data, each padded to 4 bytes), then requests (byte 0
the major opcode, byte 1 an extension's minor opcode, a 16-bit length in
4-byte units at offset 2; length 0: a 32-bit length follows, BIG-REQUESTS).
The server's set-up reply (8 bytes, its extra length in 4-byte units at
offset 6), then 32-byte events and errors and replies (type 1) and generic
events (type 35) with a 32-bit extra length in 4-byte units at offset 4;
a reply's sequence number (offset 2) is that of its request, counted from 1
after the set-up. XTEST's major opcode is read from the reply to
QueryExtension (opcode 98: name length at offset 4, the name at offset 8;
reply: present at offset 8, major opcode at offset 9).
"""
import os
import signal
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peer_io import say  # noqa: E402

QUERY_EXTENSION = 98
GET_INPUT_FOCUS = 43
FAKE_INPUT = 2
KEY_PRESS, KEY_RELEASE = 2, 3
REPLY, GENERIC_EVENT = 1, 35


def pad4(n):
    return (n + 3) & ~3


class Link:
    """One client's connection and its server's."""

    def __init__(self, number, client, server, cut_requests, cut_key_bytes):
        self.number = number
        self.client = client
        self.server = server
        self.cut_requests = cut_requests
        self.cut_key_bytes = cut_key_bytes
        self.order = "<"
        self.requests = 0
        self.key_bytes = 0
        self.xtest_sequence = None  # of the QueryExtension("XTEST") request
        self.xtest_opcode = None
        self.lock = threading.Lock()
        self.closed = False
        self.sync_sequence = None  # of the proxy's own GetInputFocus, once cut

    @staticmethod
    def shut(s):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        self.shut(self.client)
        self.shut(self.server)

    def cut(self):
        """Closes the client's side now and asks the server for a round trip,
        whose reply (downward) closes the server's side."""
        with self.lock:
            if self.closed or self.sync_sequence is not None:
                return
            say("CUT %d requests=%d key_bytes=%d" % (self.number, self.requests, self.key_bytes))
            self.sync_sequence = (self.requests + 1) & 0xFFFF
            self.shut(self.client)
        try:
            self.server.sendall(struct.pack(self.order + "BxH", GET_INPUT_FOCUS, 1))
        except OSError:
            self.close()

    def u16(self, data, at):
        return struct.unpack_from(self.order + "H", data, at)[0]

    def u32(self, data, at):
        return struct.unpack_from(self.order + "I", data, at)[0]

    def upward(self):
        """Client to server, a whole set-up or request at a time."""
        pending = bytearray()
        setup = True
        try:
            while True:
                data = self.client.recv(65536)
                if not data:
                    break
                pending += data
                while True:
                    if setup:
                        if len(pending) < 12:
                            break
                        self.order = "<" if pending[0] == 0x6C else ">"
                        size = 12 + pad4(self.u16(pending, 6)) + pad4(self.u16(pending, 8))
                        if len(pending) < size:
                            break
                        self.server.sendall(pending[:size])
                        del pending[:size]
                        setup = False
                        continue
                    if len(pending) < 4:
                        break
                    length = self.u16(pending, 2)
                    if length == 0:
                        if len(pending) < 8:
                            break
                        length = self.u32(pending, 4)
                    size = 4 * length
                    if len(pending) < size:
                        break
                    request = bytes(pending[:size])
                    del pending[:size]
                    if self.cut_requests is not None and self.requests >= self.cut_requests:
                        self.cut()
                        return
                    self.requests += 1
                    if request[0] == QUERY_EXTENSION and size >= 8:
                        name = request[8:8 + self.u16(request, 4)]
                        if name == b"XTEST":
                            self.xtest_sequence = self.requests & 0xFFFF
                    key_event = (self.xtest_opcode is not None and request[0] == self.xtest_opcode and
                                 request[1] == FAKE_INPUT and size == 36 and request[4] in (KEY_PRESS, KEY_RELEASE))
                    self.server.sendall(request)
                    if key_event:
                        self.key_bytes += size
                        if self.cut_key_bytes is not None and self.key_bytes >= self.cut_key_bytes:
                            self.cut()
                            return
        except OSError:
            pass
        if self.sync_sequence is None:
            self.close()

    def downward(self):
        """Server to client; read to learn XTEST's opcode before the client
        can use it."""
        pending = bytearray()
        setup = True
        try:
            while True:
                data = self.server.recv(65536)
                if not data:
                    break
                pending += data
                while True:
                    if setup:
                        if len(pending) < 8:
                            break
                        size = 8 + 4 * self.u16(pending, 6)
                    else:
                        if len(pending) < 32:
                            break
                        kind = pending[0] & 0x7F
                        size = 32 + (4 * self.u32(pending, 4) if kind in (REPLY, GENERIC_EVENT) else 0)
                    if len(pending) < size:
                        break
                    reply = not setup and pending[0] == REPLY
                    if (reply and self.xtest_sequence is not None and self.u16(pending, 2) == self.xtest_sequence and
                            pending[8]):
                        self.xtest_opcode = pending[9]
                    if reply and self.sync_sequence is not None and self.u16(pending, 2) == self.sync_sequence:
                        self.close()  # the server carried out every request passed on
                        return
                    setup = False
                    del pending[:size]
                if self.sync_sequence is None:
                    try:
                        self.client.sendall(data)
                    except OSError:
                        if self.sync_sequence is None:
                            raise  # else the cut closed it: read on until the round trip's reply
        except OSError:
            pass
        self.close()


def main():
    args = sys.argv[1:]
    number, server = args[0], args[1]
    options = {"--cut-requests": None, "--cut-key-bytes": None}
    i = 2
    while i < len(args):
        options[args[i]] = int(args[i + 1])
        i += 2
    os.makedirs("/tmp/.X11-unix", exist_ok=True)
    os.chmod("/tmp/.X11-unix", 0o1777)
    path = "/tmp/.X11-unix/X%s" % number
    lock = "/tmp/.X%s-lock" % number
    with open(lock, "w") as f:
        f.write("%10d\n" % os.getpid())
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(64)

    accepted = [0]
    # Written past the line buffer: the handler may run while the main
    # thread is inside say().
    signal.signal(signal.SIGUSR1, lambda *_: os.write(1, b"CONNECTIONS %d\n" % accepted[0]))

    def stop(*_):
        for name in (path, lock):
            try:
                os.unlink(name)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    say("READY")
    while True:
        client, _ = listener.accept()
        accepted[0] += 1
        say("CONNECTION %d" % accepted[0])
        if server == "none":
            client.close()
            continue
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect("/tmp/.X11-unix/X%s" % server)
        except OSError:
            client.close()
            upstream.close()
            continue
        link = Link(accepted[0], client, upstream, options["--cut-requests"], options["--cut-key-bytes"])
        for side in (link.upward, link.downward):
            threading.Thread(target=side, daemon=True).start()


if __name__ == "__main__":
    main()
