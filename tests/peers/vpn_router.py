#!/usr/bin/env python3
"""Stand-in VPN group router, written from the router connection's wire tables.

Speaks: TLS (certificate and key given), then the text preamble
"POST multiplex ZKREMT/1.0\\r\\nHost: <host>\\r\\n\\r\\n", then messages of a 20-byte
little-endian head (total length at 8, type in the low 24 bits of the word at 12) and a
body:
  0x80005 host->router  group login: u32 group, u32 remote id, 16-byte session key, 12 bytes
  0x80006 router->host  logon result: u32 result (0 joined), u32 client id, 8 bytes 0
  0x80007 both          one Ethernet frame, relayed to the member whose MAC is the destination
  0x80008 router->host  member list XML (whole lists after every login or leave)
  0x80009 both          forward: u32 source, u32 target, u32 L, inner message (L bytes), 3 bytes;
                        relayed to the target with the source set to the sender's client id;
                        a forward to oneself is echoed back
  0x80004 router->host  leave the group (scripted)

Members are configured with --member remoteid:keyhex:clientid (the MAC of client N is
02-00 followed by N little-endian); a login is accepted when the remote id is known, the
key matches and the group is served (--group id, repeated).

Prints "READY <port>", then one line per event (LOGIN once the logon result and the
member list it brings are queued for sending):
  PREAMBLE host=<host>
  LOGIN conn=<n> group=<g> remote=<r> client=<c> result=<0|1>
  FORWARD src=<c> dst=<c> inner=<type hex> len=<L>
  CLOSED conn=<n> client=<c>
Commands, one per line, on the FIFO given with --control (answers printed as "OK ..."); a
<client> names the member's first connection (lowest group id):
  leave <client>                 send 0x80004
  drop <client>                  close the member's connection: "OK 1", or "OK 0" when it
                                 has none that is not already closing
  mute <client> <0|1>            do not echo that member's forwards to itself while 1
  stall <client> <0|1>           read nothing from that member's connection while 1
  raw <client> <typehex> <hexbody>   one message as given
  login_reply <remote> <hexbody> the next logon result of that remote id is this body
  members <group> <xml>          send this member list to every member of the group
  counters                       "OK <a>><b>=<frames> ..." frames relayed per pair
"""
import argparse
import binascii
import os
import select
import socket
import ssl
import struct
import sys
import threading

HEAD = struct.Struct("<IIIII")
LOCK = threading.Lock()


def out(line):
    with LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def mac_of(client):
    return "02-00-%02x-%02x-%02x-%02x" % (client & 255, client >> 8 & 255, client >> 16 & 255, client >> 24 & 255)


def message(mtype, body):
    return HEAD.pack(0, 0, 20 + len(body), mtype, 0) + body


class Conn:
    """One member's connection. Only its own thread touches the TLS object (OpenSSL's
    objects are not for two threads at once): other threads queue bytes and wake it."""

    def __init__(self, router, sock, number):
        self.router, self.sock, self.number = router, sock, number
        self.qlock = threading.Lock()
        self.queue = []
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_w, False)
        self.client = None
        self.group = None
        self.remote = None
        self.closed = False
        self.closing = False
        self.stalled = False

    def send(self, data):
        with self.qlock:
            if self.closed:
                return
            self.queue.append(data)
            self.wake()

    def wake(self):
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

    def close(self):
        """From any thread: the connection's thread closes it."""
        with self.qlock:
            if self.closed:
                return
            self.closing = True
            self.wake()

    def flush(self):
        with self.qlock:
            data = b"".join(self.queue)
            self.queue = []
        view = memoryview(data)
        while view:
            try:
                n = self.sock.send(view)
                view = view[n:]
            except ssl.SSLWantWriteError:
                select.select([], [self.sock], [], 1.0)
            except ssl.SSLWantReadError:
                select.select([self.sock], [], [], 1.0)

    def run(self):
        buf = b""
        preamble = True
        try:
            self.sock.setblocking(False)
            while not self.closing:
                if self.stalled:
                    select.select([self.wake_r], [], [], 0.2)
                elif not self.sock.pending():
                    select.select([self.sock, self.wake_r], [], [], 1.0)
                try:
                    os.read(self.wake_r, 4096) if select.select([self.wake_r], [], [], 0)[0] else None
                except BlockingIOError:
                    pass
                if self.closing:
                    break
                self.flush()
                if self.stalled:
                    continue
                try:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        break
                    buf += chunk
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    pass
                if preamble:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        if len(buf) > 4096:
                            break
                        continue
                    host = ""
                    for line in buf[:end].decode("latin-1").split("\r\n"):
                        if line.startswith("Host: "):
                            host = line[6:]
                    out("PREAMBLE host=%s" % host)
                    buf = buf[end + 4:]
                    preamble = False
                while len(buf) >= 20:
                    _, _, total, mtype, _ = HEAD.unpack_from(buf)
                    if total < 20 or total > 0x100000:
                        raise EOFError
                    if len(buf) < total:
                        break
                    whole, buf = buf[:total], buf[total:]
                    self.router.on_message(self, mtype & 0xFFFFFF, whole, whole[20:])
                self.flush()
        except (EOFError, OSError, ssl.SSLError):
            pass
        with self.qlock:
            self.closed = True
            os.close(self.wake_r)
            os.close(self.wake_w)
        try:
            self.sock.close()
        except OSError:
            pass
        self.router.on_closed(self)


class Router:
    def __init__(self, members, groups):
        self.members = members  # remote -> (key bytes, client)
        self.groups = set(groups)
        self.conns = {}  # (group, client) -> Conn: a member may be in several groups
        self.lock = threading.Lock()
        self.muted = set()
        self.counters = {}
        self.login_replies = {}
        self.next_conn = 1

    def by_client(self, client, group=None):
        with self.lock:
            if group is not None:
                return self.conns.get((group, client))
            for (g, c), conn in sorted(self.conns.items()):
                if c == client:
                    return conn
        return None

    def member_list(self, group):
        with self.lock:
            online = sorted(c for (g, c) in self.conns if g == group)
        items = "".join('<member id="%d"><status>1</status><macaddr>%s</macaddr><ip>172.0.0.%d</ip>'
                        '<name>member%d</name><type>1</type></member>' % (c, mac_of(c), 1 + c, c) for c in online)
        return ('<members reset="1">%s</members>' % items).encode()

    def announce(self, group):
        data = message(0x80008, self.member_list(group))
        with self.lock:
            targets = [conn for (g, _), conn in self.conns.items() if g == group]
        for conn in targets:
            conn.send(data)

    def on_message(self, conn, mtype, whole, body):
        if mtype == 0x80005:
            self.on_login(conn, body)
        elif conn.client is None:
            return
        elif mtype == 0x80007:
            if len(body) < 14:
                return
            dst = body[0:6]
            if dst[0] & 1:
                return
            if dst[0:2] != b"\x02\x00":
                return
            target = struct.unpack_from("<I", dst, 2)[0]
            peer = self.by_client(target, conn.group)
            if peer is None:
                return
            key = (conn.client, target)
            with self.lock:
                self.counters[key] = self.counters.get(key, 0) + 1
            peer.send(whole)
        elif mtype == 0x80009:
            if len(body) < 16:
                return
            src, dst, n = struct.unpack_from("<III", body, 0)
            inner_type = struct.unpack_from("<I", body, 24)[0] & 0xFFFFFF if len(body) >= 28 else 0
            out("FORWARD src=%d dst=%d inner=%x len=%d" % (conn.client, dst, inner_type, n))
            relayed = message(0x80009, struct.pack("<I", conn.client) + body[4:])
            if dst == conn.client:
                if conn.client not in self.muted:
                    conn.send(relayed)
                return
            peer = self.by_client(dst, conn.group)
            if peer is not None:
                peer.send(relayed)

    def on_login(self, conn, body):
        if len(body) < 36:
            conn.close()
            return
        group, remote = struct.unpack_from("<II", body, 0)
        key = body[8:24]
        known = self.members.get(remote)
        ok = known is not None and known[0] == key and group in self.groups
        client = known[1] if known else 0
        reply = self.login_replies.pop(remote, None)
        if reply is None:
            reply = struct.pack("<II", 0 if ok else 1, client if ok else 0) + b"\0" * 8
        if ok:
            old = self.by_client(client, group)
            if old is not None and old is not conn:
                old.close()
            conn.client, conn.group, conn.remote = client, group, remote
            with self.lock:
                self.conns[(group, client)] = conn
        conn.send(message(0x80006, reply))
        if ok:
            self.announce(group)
        # Printed once the result and the member list are queued: whatever a
        # reader of this line has sent next (a scripted list) follows them.
        out("LOGIN conn=%d group=%d remote=%d client=%d result=%d" % (conn.number, group, remote, client,
                                                                     0 if ok else 1))

    def on_closed(self, conn):
        out("CLOSED conn=%d client=%s" % (conn.number, conn.client if conn.client is not None else "-"))
        if conn.client is None:
            return
        with self.lock:
            if self.conns.get((conn.group, conn.client)) is conn:
                del self.conns[(conn.group, conn.client)]
            else:
                return
        self.announce(conn.group)

    def command(self, text):
        w = text.split()
        if not w:
            return None
        cmd = w[0]
        if cmd == "leave":
            c = self.by_client(int(w[1]))
            if c:
                c.send(message(0x80004, b""))
            return "OK"
        if cmd == "drop":
            c = self.by_client(int(w[1]))
            if c and not c.closing:
                c.close()
                return "OK 1"
            return "OK 0"
        if cmd == "mute":
            (self.muted.add if w[2] == "1" else self.muted.discard)(int(w[1]))
            return "OK"
        if cmd == "stall":
            c = self.by_client(int(w[1]))
            if c:
                c.stalled = w[2] == "1"
                c.wake()
            return "OK"
        if cmd == "raw":
            c = self.by_client(int(w[1]))
            body = binascii.unhexlify(w[3]) if len(w) > 3 and w[3] != "-" else b""
            if c:
                c.send(message(int(w[2], 16), body))
            return "OK"
        if cmd == "login_reply":
            self.login_replies[int(w[1])] = binascii.unhexlify(w[2])
            return "OK"
        if cmd == "members":
            data = message(0x80008, " ".join(w[2:]).encode())
            with self.lock:
                targets = [conn for (g, _), conn in self.conns.items() if g == int(w[1])]
            for conn in targets:
                conn.send(data)
            return "OK"
        if cmd == "counters":
            with self.lock:
                items = sorted(self.counters.items())
            return "OK " + " ".join("%d>%d=%d" % (a, b, n) for (a, b), n in items)
        return "ERR unknown"

    def control(self, path):
        # Opened for writing too, so the FIFO never reports an end between two
        # writers (a line written then would be lost with the closed reader).
        with os.fdopen(os.open(path, os.O_RDWR), "r") as f:
            for line in f:
                try:
                    answer = self.command(line.strip())
                except (ValueError, IndexError, binascii.Error) as e:
                    answer = "ERR %s" % e
                if answer:
                    out(answer)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--member", action="append", default=[])
    ap.add_argument("--group", action="append", type=int, default=[])
    ap.add_argument("--control")
    args = ap.parse_args()
    members = {}
    for m in args.member:
        remote, key, client = m.split(":")
        members[int(remote)] = (binascii.unhexlify(key), int(client))
    router = Router(members, args.group)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    host, port = args.listen.rsplit(":", 1)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind((host, int(port)))
    lsock.listen(16)
    if args.control:
        threading.Thread(target=router.control, args=(args.control,), daemon=True).start()
    out("READY %d" % lsock.getsockname()[1])
    while True:
        raw, _ = lsock.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        number = router.next_conn
        router.next_conn += 1

        def serve(raw=raw, number=number):
            try:
                tls = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            Conn(router, tls, number).run()

        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    main()
