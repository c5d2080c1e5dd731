#!/usr/bin/env python3
"""An X display that passes its clients on to another display and breaks
their connections where a test says: for tests of a client whose X server
goes away at a chosen point (one that ends as soon as it is reached, or in
the middle of a run of requests), with no race against the server's end.

Usage: x_display_proxy.py NUMBER SERVER [--cut-requests N] [--cut-key-bytes B]
                          [--abstract 1] [--hold-ms T] [--rewrite WHAT]
                          [--rewrite-times N] [--stall-shm-attach 1]
                          [--stall-reply WHAT]
  Listens as display :NUMBER (the socket /tmp/.X11-unix/XNUMBER and the lock
  file /tmp/.XNUMBER-lock) and connects each client to display :SERVER
  through its socket in /tmp/.X11-unix; SERVER "none": every connection is
  closed as soon as it is accepted, as a server that dies at once would;
  SERVER "record": nothing behind it either, and each connection is read
  (its bytes counted) until the client's whole set-up is in or the client
  closes, then closed: a stranger listening where a client looks for its
  display, seeing what the client would tell it; SERVER "silent": nothing
  behind it, and each connection is read (counted) and never answered nor
  closed until its client closes: a server that stopped answering, or a
  socket of another service that waits for its client to speak first;
  SERVER "deaf": nothing behind it, and no connection is ever accepted (a
  listener whose backlog fills).
  --cut-requests N   a connection is closed instead of passing on its
                     request N + 1 (the set-up does not count)
  --cut-key-bytes B  a connection is closed right after it passed on the key
                     event that brings the bytes of its XTEST key events
                     (FakeInput of KeyPress or KeyRelease, 36 bytes each) to B
  --abstract 1       also listens on the abstract socket name
                     "\0/tmp/.X11-unix/XNUMBER", as X servers do on Linux
  --hold-ms T        a connection's requests reach the server in bursts: a
                     request is held until T ms after the first request
                     held, then every request held goes on at once (a busy
                     server that carries out what its client sent over a
                     while back to back); the set-up is not held
  --rewrite WHAT     the server's answers are passed on with one kind
                     changed to one that does not fit its own length or
                     holds what the protocol allows but clients rarely meet:
                     xinerama-count (Xinerama QueryScreens' count 0x10000000),
                     xinerama-one-more (its count one more than the screens
                     the reply holds),
                     randr-monitors (RandR GetMonitors' monitor count
                     0x10000000, and Xinerama's QueryScreens answered with
                     no screen, so that a client asks RandR), modmap-per (GetModifierMapping's keycodes
                     per modifier 255), short-keymap (QueryKeymap's reply
                     cut to 32 bytes, its length 0), keymap-one-unit (the same
                     reply cut to 36 bytes, its length 1: its last four key
                     bytes, keycodes 224-255, not there), vendor-length (the
                     set-up's vendor length 0xFFFF), depth-count (the first
                     screen's depth count 255, past the set-up's end),
                     color-mask (the root visual's red mask 0xFFFFFFFF),
                     xkb-syms (XKB GetMap's first key symbol map's symbol
                     count 65535, its symbols not there)
  --rewrite-times N  only the first N answers of that kind, over all
                     connections, are changed; the later ones are passed on
                     as the server gave them (a server that answers soundly
                     again)
  --stall-shm-attach 1
                     once a client's MIT-SHM Attach (or AttachFd) is passed
                     on, nothing more of the server's reaches that client: a
                     server that took the segment and never answers
  --stall-reply WHAT the server's reply to one kind of request, and
                     everything of the server's after it, never reaches the
                     client: a server that stops answering there, for good;
                     WHAT: xinerama-screens (Xinerama's QueryScreens)
A connection is broken in two steps: the client's side is closed at once,
and the server's only after the server answered a GetInputFocus (opcode 43)
that the proxy sends after the client's last request, so that the server has
carried out every request passed on (a server that finds its client gone
drops the requests it has not read yet: a key pressed and never released).
Prints "READY" once it listens, "CONNECTION <k>" as it accepts its k-th
connection, "CUT <k> requests=<r> key_bytes=<b>" when it breaks one,
"SETUP <k> bytes=<b> auth=<name>" when a recorded connection's set-up is in,
"REWRITTEN <k>" when --rewrite changed an answer on connection k,
"STALLED <k>" when --stall-reply held back the reply on connection k,
and on SIGUSR1 a line per connection accepted so far, "LINK <k>
received=<bytes from the client> requests=<r> shm=<MIT-SHM requests>
shm_attach=<their Attach and AttachFd> shm_known=<0|1>" (shm_known: the
reply that names MIT-SHM's opcode was seen), then "CONNECTIONS <n>", the
connections accepted so far. Runs until SIGTERM.

The X protocol as far as the cuts need it: the client's set-up (12 bytes:
byte order 'l' or 'B', then at offset 6 and 8 the lengths of the
authorisation name and data, each padded to 4 bytes), then requests (byte 0
the major opcode, byte 1 an extension's minor opcode, a 16-bit length in
4-byte units at offset 2; length 0: a 32-bit length follows, BIG-REQUESTS).
The server's set-up reply (8 bytes, its extra length in 4-byte units at
offset 6), then 32-byte events and errors and replies (type 1) and generic
events (type 35) with a 32-bit extra length in 4-byte units at offset 4;
a reply's sequence number (offset 2) is that of its request, counted from 1
after the set-up. XTEST's and MIT-SHM's major opcodes are read from the
replies to QueryExtension (opcode 98: name length at offset 4, the name at
offset 8; reply: present at offset 8, major opcode at offset 9); MIT-SHM's
Attach is its minor opcode 1, AttachFd 6. XKB's GetMap is XKEYBOARD's minor
opcode 8; its reply's fixed part is 40 bytes (the parts present, a 16-bit
mask, at offset 12, the key types' count at offset 15), then each key type
(8 bytes, its map entries' count at offset 5 and whether it has preserve
entries at offset 6; 8 bytes a map entry, 4 a preserve entry) when the key
types are present (bit 0), then the key symbol maps when they are (bit 1):
8 bytes each, the symbol count a 16-bit one at offset 6, then the symbols.
"""
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peer_io import say  # noqa: E402

QUERY_EXTENSION = 98
GET_INPUT_FOCUS = 43
QUERY_KEYMAP = 44
GET_MODIFIER_MAPPING = 119
XINERAMA_QUERY_SCREENS = 5
RANDR_GET_MONITORS = 42
XKB_GET_MAP = 8
XKB_KEY_TYPES, XKB_KEY_SYMS = 0x01, 0x02
FAKE_INPUT = 2
SHM_ATTACH, SHM_ATTACH_FD = 1, 6
KEY_PRESS, KEY_RELEASE = 2, 3
REPLY, GENERIC_EVENT = 1, 35


def pad4(n):
    return (n + 3) & ~3


def setup_size(pending, order):
    """The size of the client's set-up at the head of `pending`, None while
    its first 12 bytes are not all in."""
    if len(pending) < 12:
        return None
    name, data = struct.unpack_from(order + "HH", pending, 6)
    return 12 + pad4(name) + pad4(data)


def byte_order(pending):
    return "<" if pending[0] == 0x6C else ">"


class Counts:
    """What a connection's client sent, for the SIGUSR1 report."""

    def __init__(self, number):
        self.number = number
        self.received = 0
        self.requests = 0
        self.shm_requests = 0
        self.shm_attaches = 0
        self.shm_opcode = None

    def line(self):
        return "LINK %d received=%d requests=%d shm=%d shm_attach=%d shm_known=%d" % (
            self.number, self.received, self.requests, self.shm_requests, self.shm_attaches,
            self.shm_opcode is not None)


class Budget:
    """How many more answers --rewrite may change, over all connections
    (None: every one)."""

    def __init__(self, times):
        self.left = times
        self.lock = threading.Lock()

    def take(self):
        with self.lock:
            if self.left is None:
                return True
            if self.left <= 0:
                return False
            self.left -= 1
            return True


def xkb_key_syms_at(reply, order):
    """Where a GetMap reply's first key symbol map starts, None when it
    holds none."""
    present = struct.unpack_from(order + "H", reply, 12)[0]
    if not present & XKB_KEY_SYMS or reply[20] == 0:
        return None
    at = 40
    if present & XKB_KEY_TYPES:
        for _ in range(reply[15]):
            entries, preserve = reply[at + 5], reply[at + 6]
            at += 8 + 8 * entries + (4 * entries if preserve else 0)
    return at if at + 8 <= len(reply) else None


def rewrite_setup(setup, order, what):
    """The server's set-up (a success) with `what` changed; the others as
    they are."""
    if setup[0] != 1 or what not in ("vendor-length", "depth-count", "color-mask"):
        return setup
    setup = bytearray(setup)
    if what == "vendor-length":
        struct.pack_into(order + "H", setup, 24, 0xFFFF)
        return bytes(setup)
    vendor = struct.unpack_from(order + "H", setup, 24)[0]
    screen = 40 + pad4(vendor) + 8 * setup[29]
    if what == "depth-count":
        setup[screen + 39] = 255
        return bytes(setup)
    root_visual = struct.unpack_from(order + "I", setup, screen + 32)[0]
    at = screen + 40
    for _ in range(setup[screen + 39]):
        visuals = struct.unpack_from(order + "H", setup, at + 2)[0]
        at += 8
        for _ in range(visuals):
            if struct.unpack_from(order + "I", setup, at)[0] == root_visual:
                struct.pack_into(order + "I", setup, at + 8, 0xFFFFFFFF)
            at += 24
    return bytes(setup)


class Link(Counts):
    """One client's connection and its server's."""

    def __init__(self, number, client, server, cut_requests, cut_key_bytes, hold_ms, rewrite=None,
                 stall_shm_attach=False, budget=None, stall_reply=None):
        Counts.__init__(self, number)
        self.client = client
        self.server = server
        self.cut_requests = cut_requests
        self.cut_key_bytes = cut_key_bytes
        self.order = "<"
        self.key_bytes = 0
        # Of the QueryExtension request for each extension watched, and the
        # opcodes their replies give.
        self.query_sequences = {}  # sequence -> name
        self.xtest_opcode = None
        self.opcodes = {}  # extension name -> major opcode, as the server's replies give them
        # --rewrite: what to change, and the sequences of the requests whose
        # replies are changed.
        self.rewrite = rewrite
        self.budget = budget or Budget(None)
        self.rewritten = {}  # sequence -> the request's (major, minor)
        self.stall_shm_attach = stall_shm_attach
        # --stall-reply: what to hold back, and the sequence of the request
        # whose reply is the first held.
        self.stall_reply = stall_reply
        self.stall_sequence = None
        self.stalled = False
        self.lock = threading.Lock()
        self.closed = False
        self.sync_sequence = None  # of the proxy's own GetInputFocus, once cut
        # Requests held for the next burst (--hold-ms), and when the first of
        # them came.
        self.hold_ms = hold_ms
        self.held = bytearray()
        self.held_since = None
        self.burst = threading.Condition()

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
            self.forward(struct.pack(self.order + "BxH", GET_INPUT_FOCUS, 1))
        except OSError:
            self.close()

    def forward(self, request):
        """Passes a request on to the server, or holds it for the next burst."""
        if self.hold_ms is None:
            self.server.sendall(request)
            return
        with self.burst:
            if self.held_since is None:
                self.held_since = time.monotonic()
            self.held += request
            self.burst.notify()

    def bursts(self):
        """With --hold-ms: sends what is held, T ms after the first of it."""
        try:
            while True:
                with self.burst:
                    while self.held_since is None and not self.closed:
                        self.burst.wait(0.5)
                    if self.held_since is None:
                        return
                    due = self.held_since + self.hold_ms / 1000.0
                    while time.monotonic() < due:
                        self.burst.wait(due - time.monotonic())
                    data = bytes(self.held)
                    self.held = bytearray()
                    self.held_since = None
                self.server.sendall(data)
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
                self.received += len(data)
                pending += data
                while True:
                    if setup:
                        if len(pending) < 12:
                            break
                        self.order = byte_order(pending)
                        size = setup_size(pending, self.order)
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
                        if name in (b"XTEST", b"MIT-SHM", b"XINERAMA", b"RANDR", b"XKEYBOARD"):
                            self.query_sequences[self.requests & 0xFFFF] = name
                    if self.rewritten_kind(request):
                        self.rewritten[self.requests & 0xFFFF] = (request[0], request[1])
                    if self.stall_sequence is None and self.stalls_at(request):
                        self.stall_sequence = self.requests & 0xFFFF
                    attach = False
                    if self.shm_opcode is not None and request[0] == self.shm_opcode:
                        self.shm_requests += 1
                        if request[1] in (SHM_ATTACH, SHM_ATTACH_FD):
                            self.shm_attaches += 1
                            attach = True
                    key_event = (self.xtest_opcode is not None and request[0] == self.xtest_opcode and
                                 request[1] == FAKE_INPUT and size == 36 and request[4] in (KEY_PRESS, KEY_RELEASE))
                    self.forward(request)
                    if attach and self.stall_shm_attach:
                        self.stalled = True
                    if key_event:
                        self.key_bytes += size
                        if self.cut_key_bytes is not None and self.key_bytes >= self.cut_key_bytes:
                            self.cut()
                            return
        except OSError:
            pass
        if self.sync_sequence is None:
            self.close()

    @staticmethod
    def is_one_of(request, kinds):
        """Whether `request` is one of `kinds`, (major, minor) pairs (minor
        None: any; major None: an extension the server has not named)."""
        return any(major is not None and request[0] == major and (minor is None or request[1] == minor)
                   for major, minor in kinds)

    def rewritten_kind(self, request):
        """Whether --rewrite changes the reply to `request`."""
        xinerama = (self.opcodes.get(b"XINERAMA"), XINERAMA_QUERY_SCREENS)
        kinds = {
            "xinerama-count": [xinerama],
            "xinerama-one-more": [xinerama],
            "randr-monitors": [xinerama, (self.opcodes.get(b"RANDR"), RANDR_GET_MONITORS)],
            "modmap-per": [(GET_MODIFIER_MAPPING, None)],
            "short-keymap": [(QUERY_KEYMAP, None)],
            "keymap-one-unit": [(QUERY_KEYMAP, None)],
            "xkb-syms": [(self.opcodes.get(b"XKEYBOARD"), XKB_GET_MAP)],
        }
        return self.is_one_of(request, kinds.get(self.rewrite, []))

    def stalls_at(self, request):
        """Whether --stall-reply holds back the reply to `request`."""
        kinds = {"xinerama-screens": [(self.opcodes.get(b"XINERAMA"), XINERAMA_QUERY_SCREENS)]}
        return self.is_one_of(request, kinds.get(self.stall_reply, []))

    def rewritten_reply(self, reply, request):
        """The reply to `request` (major and minor opcode) as --rewrite
        changes it."""
        reply = bytearray(reply)
        to_xinerama = request[0] == self.opcodes.get(b"XINERAMA")
        if self.rewrite == "xinerama-count":
            struct.pack_into(self.order + "I", reply, 8, 0x10000000)
        elif self.rewrite == "xinerama-one-more":
            struct.pack_into(self.order + "I", reply, 8, self.u32(reply, 8) + 1)
        elif self.rewrite == "randr-monitors" and to_xinerama:
            struct.pack_into(self.order + "II", reply, 4, 0, 0)
            del reply[32:]
        elif self.rewrite == "randr-monitors":
            struct.pack_into(self.order + "I", reply, 12, 0x10000000)
        elif self.rewrite == "modmap-per":
            reply[1] = 255
        elif self.rewrite == "short-keymap":
            struct.pack_into(self.order + "I", reply, 4, 0)
            del reply[32:]
        elif self.rewrite == "keymap-one-unit":
            struct.pack_into(self.order + "I", reply, 4, 1)
            del reply[36:]
        elif self.rewrite == "xkb-syms":
            at = xkb_key_syms_at(reply, self.order)
            if at is not None:
                struct.pack_into(self.order + "H", reply, at + 6, 0xFFFF)
        return bytes(reply)

    def downward(self):
        """Server to client, a whole message at a time; read to learn the
        extensions' opcodes before the client can use them."""
        pending = bytearray()
        setup = True
        try:
            while True:
                data = self.server.recv(65536)
                if not data:
                    break
                pending += data
                out = bytearray()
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
                    queried = self.query_sequences.get(self.u16(pending, 2)) if reply else None
                    if queried is not None and pending[8]:
                        self.opcodes[queried] = pending[9]
                        if queried == b"XTEST":
                            self.xtest_opcode = pending[9]
                        elif queried == b"MIT-SHM":
                            self.shm_opcode = pending[9]
                    if (reply and not self.stalled and self.stall_sequence is not None and
                            self.u16(pending, 2) == self.stall_sequence):
                        self.stalled = True
                        say("STALLED %d" % self.number)
                    if reply and self.sync_sequence is not None and self.u16(pending, 2) == self.sync_sequence:
                        self.close()  # the server carried out every request passed on
                        return
                    message = bytes(pending[:size])
                    if setup and self.rewrite:
                        changed = rewrite_setup(message, self.order, self.rewrite)
                        if changed != message and self.budget.take():
                            say("REWRITTEN %d" % self.number)
                            message = changed
                    elif reply and self.u16(pending, 2) in self.rewritten:
                        changed = self.rewritten_reply(message, self.rewritten.pop(self.u16(pending, 2)))
                        if changed != message and self.budget.take():
                            say("REWRITTEN %d" % self.number)
                            message = changed
                    if not self.stalled:
                        out += message
                    setup = False
                    del pending[:size]
                if self.sync_sequence is None and out:
                    try:
                        self.client.sendall(out)
                    except OSError:
                        if self.sync_sequence is None:
                            raise  # else the cut closed it: read on until the round trip's reply
        except OSError:
            pass
        self.close()


def record(counts, client, answered=True):
    """Reads a connection of SERVER "record" until its set-up is in or the
    client closes, counting its bytes; then closes it. Not `answered`
    (SERVER "silent"): reads on past the set-up until the client closes."""
    pending = bytearray()
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            counts.received += len(data)
            pending += data
            size = setup_size(pending, byte_order(pending))
            if answered and size is not None and len(pending) >= size:
                order = byte_order(pending)
                name_length = struct.unpack_from(order + "H", pending, 6)[0]
                say("SETUP %d bytes=%d auth=%s" %
                    (counts.number, counts.received, pending[12:12 + name_length].decode("latin-1") or "-"))
                break
    except OSError:
        pass
    Link.shut(client)


def main():
    args = sys.argv[1:]
    number, server = args[0], args[1]
    options = {"--cut-requests": None, "--cut-key-bytes": None, "--abstract": 0, "--hold-ms": None,
               "--rewrite": None, "--rewrite-times": None, "--stall-shm-attach": 0, "--stall-reply": None}
    i = 2
    while i < len(args):
        options[args[i]] = args[i + 1] if args[i] in ("--rewrite", "--stall-reply") else int(args[i + 1])
        i += 2
    if not os.path.isdir("/tmp/.X11-unix"):
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        os.chmod("/tmp/.X11-unix", 0o1777)
    path = "/tmp/.X11-unix/X%s" % number
    lock = "/tmp/.X%s-lock" % number
    with open(lock, "w") as f:
        f.write("%10d\n" % os.getpid())
    if os.path.exists(path):
        os.unlink(path)
    listeners = [socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)]
    listeners[0].bind(path)
    if options["--abstract"]:
        listeners.append(socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
        listeners[1].bind("\0" + path)
    for listener in listeners:
        listener.listen(0 if server == "deaf" else 64)

    links = []
    links_lock = threading.Lock()
    budget = Budget(options["--rewrite-times"])

    def report(*_):
        # Written past the line buffer, in one piece: the handler may run
        # while the main thread is inside say().
        lines = [link.line() for link in list(links)] + ["CONNECTIONS %d" % len(links)]
        os.write(1, ("\n".join(lines) + "\n").encode())

    signal.signal(signal.SIGUSR1, report)

    def stop(*_):
        for name in (path, lock):
            try:
                os.unlink(name)
            except OSError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)

    def serve(listener):
        while True:
            client, _ = listener.accept()
            with links_lock:
                counts = Counts(len(links) + 1)
                if server not in ("none", "record", "silent"):
                    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    try:
                        upstream.connect("/tmp/.X11-unix/X%s" % server)
                    except OSError:
                        upstream.close()
                        upstream = None
                    if upstream is not None:
                        counts = Link(counts.number, client, upstream, options["--cut-requests"],
                                      options["--cut-key-bytes"], options["--hold-ms"], options["--rewrite"],
                                      bool(options["--stall-shm-attach"]), budget, options["--stall-reply"])
                links.append(counts)
            say("CONNECTION %d" % counts.number)
            if server in ("record", "silent"):
                threading.Thread(target=record, args=(counts, client, server == "record"), daemon=True).start()
            elif isinstance(counts, Link):
                sides = [counts.upward, counts.downward]
                if counts.hold_ms is not None:
                    sides.append(counts.bursts)
                for side in sides:
                    threading.Thread(target=side, daemon=True).start()
            else:
                client.close()

    if server == "deaf":
        say("READY")
        while True:
            signal.pause()
    for listener in listeners[1:]:
        threading.Thread(target=serve, args=(listener,), daemon=True).start()
    say("READY")
    serve(listeners[0])


if __name__ == "__main__":
    main()
