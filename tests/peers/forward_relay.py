#!/usr/bin/env python3
"""Stand-in of a forward (relay) server.

Listens on two ephemeral ports of 127.0.0.1 and prints one line,
"READY <host port> <controller port>"; every later line on stdout is an
event ("HOST-CONNECTED <address>" once the host is there).

Host port: takes one connection from the host. The host may first write
the forward preamble, "POST forward?<query> <version>\\r\\nHost: <host>\\r\\n
\\r\\n" (printed as "PREAMBLE <first line>", then "PREAMBLE-HOST <second line>"); everything else on the
connection is multiplex frames, all numbers little-endian:

  frame   12 bytes: u32 body length, u16 header length (12), u16
          destination tunnel id (0 in an open request), u16 source tunnel
          id (0 in a close), u16 flag (1 open request when the destination
          is 0, else open answer; 2 close; 3 data), then the body.

Controller port: every connection accepted there gets a tunnel id of the
relay's own (1, 2, ...); the relay sends the host an open request for it.
When the host answers ("OPEN <id> <host id>") the relay carries bytes both
ways: what the controller sends goes to the host as data frames of at most
--frame-max body bytes, data frames from the host go to the controller.
A close from the host ends the controller's connection ("CLOSED-BY-HOST
<id>"; "REFUSED <id>" when the host closed an unanswered tunnel); the end
of a controller's connection is a close to the host ("CLOSED-BY-CONTROLLER
<id>"). Open requests of the host are refused with a close.

--delay-ms adds latency to every frame in each direction: frames are
pipelined through a delay line (each is due its delay after it was taken),
so the delay does not cut the throughput.
"HOST-CLOSED" is printed when the host's connection ends.

--listen ADDR: both ports on ADDR (default 127.0.0.1; another address in a
test's network namespace).

--tls CERT KEY: the host connection is TLS (the relay is the TLS server);
the preamble and the frames travel inside it.

--udp-handshake K: a UDP port of 127.0.0.1 besides, printed before READY as
"HANDSHAKE-PORT <port>", where a host's forward handshake arrives: every
datagram is printed "HANDSHAKE n=<count so far> from=<ip:port> len=<n>
hex=<bytes>", and from the K-th on each is answered with "ok" (K 0: never).
"""

import argparse
import collections
import socket
import ssl
import struct
import threading
import time

from peer_io import Conn, listen_tcp as listen_tcp_on, recv_exact, say

# Where both ports listen (--listen).
LISTEN_HOST = "127.0.0.1"


def listen_tcp(backlog):
    return listen_tcp_on(backlog=backlog, host=LISTEN_HOST)


FRAME = struct.Struct("<IHHHH")
OPEN, CLOSE, DATA = 1, 2, 3

class DelayLine:
    """Runs actions in order, each no sooner than delay after it was put."""

    def __init__(self, delay):
        self.delay = delay
        self.items = collections.deque()
        self.cond = threading.Condition()
        threading.Thread(target=self.run, daemon=True).start()

    def put(self, action):
        with self.cond:
            self.items.append((time.monotonic() + self.delay, action))
            self.cond.notify()

    def run(self):
        while True:
            with self.cond:
                while not self.items:
                    self.cond.wait()
                due, action = self.items[0]
                now = time.monotonic()
                if due > now:
                    self.cond.wait(due - now)
                    continue
                self.items.popleft()
            try:
                action()
            except OSError:
                pass


class Tunnel:
    def __init__(self, tid, sock):
        self.id = tid
        self.sock = sock
        self.host_id = 0
        self.answered = threading.Event()
        self.closed = False


class Relay:
    def __init__(self, args):
        self.frame_max = args.frame_max
        self.tls = None
        if args.tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.tls[0], args.tls[1])
        self.to_host = DelayLine(args.delay_ms / 1000.0)
        self.to_controller = DelayLine(args.delay_ms / 1000.0)
        self.host = None
        self.host_ready = threading.Event()
        self.host_send_lock = threading.Lock()
        self.tunnels = {}
        self.lock = threading.Lock()
        self.next_id = 1

    def send_host(self, data):
        with self.host_send_lock:
            self.host.sendall(data)

    def frame(self, dst, src, flag, body=b""):
        return FRAME.pack(len(body), 12, dst, src, flag) + body

    # Host side.
    def serve_host(self, listener):
        sock, peer = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls:
            try:
                sock = Conn(self.tls.wrap_socket(sock, server_side=True))
            except (OSError, ssl.SSLError) as e:
                say("TLS-FAILED %s" % e)
                return
        self.host = sock
        say("HOST-CONNECTED %s:%d" % peer)
        self.host_ready.set()
        try:
            self.read_host(sock)
        except OSError:  # a reset, or TLS ended without its close
            pass
        say("HOST-CLOSED")
        with self.lock:
            tunnels = list(self.tunnels.values())
        for t in tunnels:
            self.end_controller(t)

    def read_host(self, sock):
        pending = b""
        first = recv_exact(sock, 5)
        if first is None:
            return
        if first == b"POST ":
            head = first
            while not head.endswith(b"\r\n\r\n"):
                piece = sock.recv(1)
                if not piece:
                    return
                head += piece
            lines = head.split(b"\r\n")
            say("PREAMBLE " + lines[0].decode("latin-1"))
            say("PREAMBLE-HOST " + lines[1].decode("latin-1"))
        else:
            pending = first
        while True:
            rest = recv_exact(sock, 12 - len(pending)) if len(pending) < 12 else b""
            if rest is None:
                return
            header = pending + rest
            pending = b""
            length, _, dst, src, flag = FRAME.unpack(header)
            body = recv_exact(sock, length) if length else b""
            if body is None:
                return
            self.on_frame(dst, src, flag, body)

    def on_frame(self, dst, src, flag, body):
        with self.lock:
            tunnel = self.tunnels.get(dst)
        if flag == OPEN and dst == 0:
            self.to_host.put(lambda: self.send_host(self.frame(src, 0, CLOSE)))
        elif flag == OPEN:
            if tunnel and not tunnel.answered.is_set():
                tunnel.host_id = src
                say("OPEN %d %d" % (tunnel.id, src))
                tunnel.answered.set()
        elif flag == CLOSE:
            if tunnel:
                if not tunnel.answered.is_set():
                    say("REFUSED %d" % tunnel.id)
                    tunnel.answered.set()
                else:
                    say("CLOSED-BY-HOST %d" % tunnel.id)
                self.to_controller.put(lambda: self.end_controller(tunnel))
        elif flag == DATA:
            if tunnel:
                self.to_controller.put(lambda: tunnel.sock.sendall(body))
        else:
            say("BAD-FLAG %d" % flag)

    def end_controller(self, tunnel):
        with self.lock:
            self.tunnels.pop(tunnel.id, None)
            tunnel.closed = True
        try:
            tunnel.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # Controller side.
    def serve_controllers(self, listener):
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            threading.Thread(target=self.serve_controller, args=(sock,), daemon=True).start()

    def serve_controller(self, sock):
        self.host_ready.wait()
        with self.lock:
            tid = self.next_id
            self.next_id = self.next_id % 65535 + 1
            tunnel = Tunnel(tid, sock)
            self.tunnels[tid] = tunnel
        self.to_host.put(lambda: self.send_host(self.frame(0, tid, OPEN)))
        tunnel.answered.wait()
        if tunnel.host_id == 0:
            sock.close()
            return
        while True:
            try:
                data = sock.recv(self.frame_max)
            except OSError:
                data = b""
            if not data:
                break
            frame = self.frame(tunnel.host_id, tid, DATA, data)
            self.to_host.put(lambda f=frame: self.send_host(f))
        with self.lock:
            closed = tunnel.closed
            tunnel.closed = True
            self.tunnels.pop(tid, None)
        if not closed:
            say("CLOSED-BY-CONTROLLER %d" % tid)
            self.to_host.put(lambda: self.send_host(self.frame(tunnel.host_id, 0, CLOSE)))
        sock.close()


def serve_handshakes(sock, answer_from):
    count = 0
    while True:
        data, addr = sock.recvfrom(65536)
        count += 1
        say("HANDSHAKE n=%d from=%s:%d len=%d hex=%s" % (count, addr[0], addr[1], len(data), data.hex()))
        if answer_from and count >= answer_from:
            sock.sendto(b"ok", addr)


def main():
    global LISTEN_HOST
    listen = argparse.ArgumentParser(add_help=False)
    listen.add_argument("--listen", default=LISTEN_HOST)
    LISTEN_HOST = listen.parse_known_args()[0].listen
    parser = argparse.ArgumentParser(parents=[listen])
    parser.add_argument("--frame-max", type=int, default=16384)
    parser.add_argument("--delay-ms", type=float, default=0.0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--udp-handshake", type=int, default=None, metavar="K")
    args = parser.parse_args()

    if args.udp_handshake is not None:
        hs = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        hs.bind(("127.0.0.1", 0))
        say("HANDSHAKE-PORT %d" % hs.getsockname()[1])
        threading.Thread(target=serve_handshakes, args=(hs, args.udp_handshake), daemon=True).start()

    host_listener = listen_tcp(backlog=4)
    controller_listener = listen_tcp(backlog=16)

    relay = Relay(args)
    threading.Thread(target=relay.serve_controllers, args=(controller_listener,), daemon=True).start()
    say("READY %d %d" % (host_listener.getsockname()[1], controller_listener.getsockname()[1]))
    relay.serve_host(host_listener)
    time.sleep(0.2)  # lets queued events of the delay lines go out


if __name__ == "__main__":
    main()
