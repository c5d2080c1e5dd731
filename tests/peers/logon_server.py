"""A stand-in of the logon server: TLS on 127.0.0.1, a text preamble, the
login request and its response with 20-byte message heads, then a
multiplexer of 12-byte frames whose first tunnel is the on-line channel.

Usage: logon_server.py --cert FILE --key FILE [--listen ADDR] [--KEY VALUE ...]
                       [--silent] [--verbose]

Listens on two ephemeral ports: the TLS port (the logon server) on ADDR
(default 127.0.0.1, another address in a test's network namespace) and a
control port (plain text lines) on 127.0.0.1. Prints one line,
"READY <tls port> <control port>", then nothing more on stdout; with
--verbose every event is also written to stderr.

Wire formats (all numbers little-endian unless said otherwise):
  preamble  "POST multiplex ZKREMT_HTTPS/1.0\\r\\nHost: <host:port>\\r\\n\\r\\n"
  head      20 bytes: u32 word0, u32 value, u32 total length (head included),
            u32 type (message type in the low 24 bits), u32 word16
  0x10020   login request (host): the login text, no terminating zero
  0x10021   login response (server): u32 result, 4 bytes public IPv4 address
            (network order), u16 value, 2 unused, u32 host id, u16 text
            length, 2 unused, then the text ("key=value" + one closing
            character, items separated by "\\r")
  frame     12 bytes: u32 body length, u16 header length (12), u16
            destination id, u16 source id, u16 flag (1 open request when the
            destination is 0, else open answer; 2 close; 3 data)
  on-line channel messages, inside data frames of the first tunnel:
  0x10015   on-line logon (host), head only
  0x10016   its answer (server): u32 result, 4 unused, u16 text offset, u16
            text length (offsets count from the start of the body), text
  0x40024   name and description (server): u16 name offset, u16 name length,
            u16 description offset, u16 description length, texts
  0x10022   logoff (server): u32 command
  0x40015   log (host): "id=<n>; desc=<url-encoded text>"
  0x11111   keep-alive (host, and the server's own): 20 zero bytes of body
  registration channels: every further tunnel the host opens carries the
  same 20-byte-head messages:
  0x60001   registration (host): 4 bytes IPv4 address (network order), u16
            UDP port, 2 unused, u32 query length, the query text
  0x30019   forward rule (server): at least 48 bytes, sent as given
  0xF01000  forward-tunnel request (server): text fields of 64 bytes
  0xF01001  forward-tunnel answer (host): u32 result

Per connection: the preamble is read (its first line and, with expect_host
set, its Host line are checked: "PREAMBLE-BAD" and a close otherwise); the
login message is read; the response is sent as the settings script it; the
rest is read as frames. The host's open requests are answered (open=accept;
the first accepted tunnel is the on-line channel) or refused with a close
(open=refuse). 0x10015 is answered with 0x10016 as the settings script it.
Like a logon server, it keeps the on-line channel busy: once it has
accepted the host there, it sends a keep-alive (0x11111) every
keepalive_ms, which the host counts as traffic and answers with its own
(at most once per quarter of its time-out). Without them the host drops the
channel after its time-out of silence (120 s) and logs on again later.

Settings (command line --KEY VALUE, or "set KEY VALUE" on the control
port; each connection reads them when it needs them):
  expect_host   Host line the preamble must carry ("" accepts any)
  response      ok | short (result 0, 12-byte body) | overrun (the text
                length runs 100 bytes past the body) | tiny (2-byte body) |
                none (no answer; the connection stays) | close (closed at once)
  result, host_id, value, public_ip (dotted)   fields of the response
  text          the response text (--text raw; "set text HEX" as hex, "-" empty)
  response_delay_ms   wait before the response
  first_frame   1: an open request from the server (source id 30583) goes
                out in the same write as the response
  open          accept | refuse
  online        ok (12-byte fixed part and a text) | bare (exactly 12 bytes,
                text length 0) | refuse (result online_result) | short
                (8-byte body) | badtext (text runs past the body) | none
  online_result result of online=refuse
  name, description   the host's name and description, pushed (0x40024)
                right after an on-line answer that accepts the host (online=ok
                or bare), as a real server names the host once it is on line;
                default "demo-host" and "", name "-": nothing pushed
  reg_tunnel    HEX: the body of a forward-tunnel request sent on the
                registration channel as soon as its 0x60001 arrives ("-" or
                unset: none)
  keepalive_ms  the period of the server's keep-alives on the on-line
                channel (default 45000; 0: none, the channel stays silent;
                read again at each one); --silent is --keepalive_ms 0

Events, in order of happening (queried on the control port):
  CONNECTION <n> <ms>      TLS connection n accepted (ms since start)
  PREAMBLE <hex>           the preamble bytes; PREAMBLE-BAD <why>
  LOGIN <hex>              the whole login message
  RESPONSE <mode>          the response was sent
  MUX-OPEN <host id> <server id>, MUX-REFUSED <host id>
  MUX-CLOSE <id>           the host closed the tunnel it calls <id> on our
                           side (its destination id)
  MUX-ANSWER <dst> <src>   the host answered an open request of ours
  ONLINE <type hex> <hex>  every whole message on the on-line channel
  ONLINE-LOGON             0x10015 arrived; ONLINE-ANSWER <mode> after ours
  NAME-PUSHED <name>       the name went out after the on-line answer
  KEEPALIVE <ms>           0x11111 arrived (ms since start)
  SERVER-KEEPALIVE <ms>    the server sent its keep-alive
  LOG <text>               0x40015 arrived
  REG <hex>                a registration (0x60001) arrived: the whole message
  TUNNEL-REFUSED <n>       0xF01001 arrived with result n
  REG-MSG <type hex> <hex> any other message on a registration channel
  TRAFFIC-START <ms>, TRAFFIC-DONE <ms>   a traffic command sent its first
                           and its last message
  CLOSED <n>               connection n ended

Control commands (one line each, answered with one line, "OK ..." or
"ERR ..."):
  set KEY VALUE | name HEXNAME HEXDESC | push TYPEHEX BODYHEX | logoff N
  traffic INTERVAL_MS COUNT   messages of unknown type 0x99999 on the
                              on-line channel
  close                       closes the current connection
  rule HEX                    a forward rule with body HEX on the newest
                              registration channel
  tunnel HEX                  a forward-tunnel request with body HEX there
  regclose                    closes the newest registration channel
  wait PREFIX N TIMEOUT_MS    waits for the N-th event starting with PREFIX
                              (the rest of the line before N; it may hold
                              blanks); answers "OK <event>" or "ERR timeout"
  count PREFIX                "OK <number of such events>"
  list PREFIX                 "OK <event>|<event>|..."
  reset                       closes every connection, waits for them to end,
                              forgets the events, numbers connections from 1
                              again and restores the command line's settings
  quit                        ends the server
"HEX" arguments are hexadecimal bytes; "-" stands for none.
"""
import argparse
import queue
import socket
import ssl
import struct
import sys
import threading
import time

HEAD = struct.Struct("<IIIII")
FRAME = struct.Struct("<IHHHH")
MSG_LOGIN_REQ, MSG_LOGIN_RES = 0x10020, 0x10021
MSG_ONLINE_LOGON, MSG_ONLINE_ANSWER = 0x10015, 0x10016
MSG_NAME, MSG_LOGOFF, MSG_LOG, MSG_KEEPALIVE = 0x40024, 0x10022, 0x40015, 0x11111
MSG_TRAFFIC = 0x99999
MSG_REGISTER, MSG_RULE = 0x60001, 0x30019
MSG_TUNNEL_REQ, MSG_TUNNEL_ANSWER = 0xF01000, 0xF01001
FLAG_OPEN, FLAG_CLOSE, FLAG_DATA = 1, 2, 3
PROBE_ID = 30583
PREAMBLE_LINE = b"POST multiplex ZKREMT_HTTPS/1.0"
MAX_PREAMBLE = 4096
MAX_MESSAGE = 1 << 20
POLL_S = 0.01

START = time.monotonic()


def now_ms():
    return int((time.monotonic() - START) * 1000)


class Events:
    def __init__(self, verbose):
        self.lines = []
        self.cond = threading.Condition()
        self.verbose = verbose

    def add(self, line):
        with self.cond:
            self.lines.append(line)
            self.cond.notify_all()
        if self.verbose:
            sys.stderr.write("logon_server: %s\n" % line)
            sys.stderr.flush()

    def clear(self):
        with self.cond:
            self.lines = []

    def matching(self, prefix):
        with self.cond:
            return [l for l in self.lines if l.startswith(prefix)]

    def wait(self, prefix, n, timeout_s):
        deadline = time.monotonic() + timeout_s
        with self.cond:
            while True:
                found = [l for l in self.lines if l.startswith(prefix)]
                if len(found) >= n:
                    return found[n - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)


def head(msg_type, body):
    return HEAD.pack(0, 0x1040, HEAD.size + len(body), msg_type, 0) + body


def frame(flag, dst, src, body=b""):
    return FRAME.pack(len(body), FRAME.size, dst, src, flag) + body


def name_body(name, desc):
    return struct.pack("<HHHH", 8, len(name), 8 + len(name), len(desc)) + name + desc


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


class Settings:
    DEFAULTS = {
        "expect_host": "", "response": "ok", "result": 0, "host_id": 0,
        "value": 0, "public_ip": "203.0.113.7", "text": b"",
        "response_delay_ms": 0, "first_frame": 0, "open": "accept",
        "online": "ok", "online_result": 1, "reg_tunnel": b"",
        "name": "demo-host", "description": "", "keepalive_ms": 45000,
    }
    INTS = ("result", "host_id", "value", "response_delay_ms", "first_frame", "online_result", "keepalive_ms")

    def __init__(self):
        self.values = dict(self.DEFAULTS)
        self.initial = dict(self.DEFAULTS)
        self.lock = threading.Lock()

    def keep_as_initial(self):
        with self.lock:
            self.initial = dict(self.values)

    def reset(self):
        with self.lock:
            self.values = dict(self.initial)

    def set(self, key, value, text_is_hex):
        if key not in self.values:
            raise KeyError(key)
        if key in self.INTS:
            value = int(value, 0)
        elif key in ("text", "reg_tunnel"):
            value = unhex(value) if text_is_hex or key == "reg_tunnel" else value.encode("latin-1")
        with self.lock:
            self.values[key] = value

    def snapshot(self):
        with self.lock:
            return dict(self.values)


class Connection:
    """One logon connection, served by one thread: every TLS read and write
    happens on it; other threads queue what is to be sent."""

    def __init__(self, server, raw, number):
        self.server = server
        self.raw = raw
        self.number = number
        self.out = queue.Queue()
        self.inbuf = bytearray()
        self.phase = "preamble"
        self.tunnels = {}         # server id -> host id
        self.online_id = None     # server id of the on-line channel
        self.online_buf = bytearray()
        self.reg_bufs = {}        # server id -> bytes of a registration channel
        self.newest_reg = None    # server id of the newest registration channel
        self.next_id = 0x100
        self.timers = []          # (due monotonic, bytes)
        self.traffic = None       # [interval s, left, next due, not started]
        self.keepalive_due = None  # monotonic time of the next server keep-alive

    # Called from other threads.
    def send_online(self, msg_type, body):
        self.out.put(("online", head(msg_type, body)))

    def send_registration(self, msg_type, body):
        self.out.put(("reg", head(msg_type, body)))

    def close_registration(self):
        self.out.put(("regclose", None))

    def start_traffic(self, interval_ms, count):
        self.out.put(("traffic", (interval_ms / 1000.0, count)))

    def close(self):
        self.out.put(("close", None))

    def serve(self):
        ev = self.server.events
        try:
            self.raw.settimeout(10)
            self.tls = self.server.ctx.wrap_socket(self.raw, server_side=True)
            self.tls.settimeout(POLL_S)
            while self.step():
                pass
        except (OSError, ssl.SSLError, ValueError, struct.error) as e:
            if self.server.verbose:
                sys.stderr.write("logon_server: connection %d: %r\n" % (self.number, e))
        finally:
            # The TLS socket owns the descriptor once it exists.
            sock = getattr(self, "tls", None) or self.raw
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
            ev.add("CLOSED %d" % self.number)

    def write(self, data):
        self.tls.settimeout(10)
        self.tls.sendall(data)
        self.tls.settimeout(POLL_S)

    def step(self):
        # Outgoing work first.
        while True:
            try:
                kind, item = self.out.get_nowait()
            except queue.Empty:
                break
            if kind == "close":
                return False
            if kind == "online":
                if self.online_id is not None:
                    self.write(frame(FLAG_DATA, self.tunnels[self.online_id], self.online_id, item))
            elif kind == "reg":
                if self.newest_reg is not None:
                    self.write(frame(FLAG_DATA, self.tunnels[self.newest_reg], self.newest_reg, item))
            elif kind == "regclose":
                if self.newest_reg is not None:
                    self.write(frame(FLAG_CLOSE, self.tunnels[self.newest_reg], self.newest_reg))
                    self.drop_tunnel(self.newest_reg)
            elif kind == "traffic":
                interval, count = item
                self.traffic = [interval, count, time.monotonic(), True]
        now = time.monotonic()
        for due, data in list(self.timers):
            if due <= now:
                self.timers.remove((due, data))
                if data is None:
                    return False
                self.write(data)
        if self.keepalive_due is not None and self.keepalive_due <= now:
            self.keep_alive(now)
        if self.traffic and self.traffic[2] <= now and self.online_id is not None:
            if self.traffic[3]:
                self.traffic[3] = False
                self.server.events.add("TRAFFIC-START %d" % now_ms())
            self.write(frame(FLAG_DATA, self.tunnels[self.online_id], self.online_id, head(MSG_TRAFFIC, b"")))
            self.traffic[1] -= 1
            self.traffic[2] = now + self.traffic[0]
            if self.traffic[1] <= 0:
                self.traffic = None
                self.server.events.add("TRAFFIC-DONE %d" % now_ms())
        try:
            data = self.tls.recv(65536)
        except (socket.timeout, ssl.SSLWantReadError):
            return True
        if not data:
            return False
        self.inbuf += data
        return self.process()

    def process(self):
        ev = self.server.events
        while True:
            if self.phase == "preamble":
                end = self.inbuf.find(b"\r\n\r\n")
                if end < 0:
                    if len(self.inbuf) > MAX_PREAMBLE:
                        ev.add("PREAMBLE-BAD too long")
                        return False
                    return True
                text = bytes(self.inbuf[:end + 4])
                del self.inbuf[:end + 4]
                ev.add("PREAMBLE " + text.hex())
                lines = text[:-4].split(b"\r\n")
                expect = self.server.settings.snapshot()["expect_host"]
                if lines[0] != PREAMBLE_LINE:
                    ev.add("PREAMBLE-BAD request line")
                    return False
                hosts = [l[6:] for l in lines[1:] if l.startswith(b"Host: ")]
                if len(hosts) != 1 or (expect and hosts[0] != expect.encode()):
                    ev.add("PREAMBLE-BAD host")
                    return False
                self.phase = "login"
            elif self.phase == "login":
                if len(self.inbuf) < HEAD.size:
                    return True
                _, _, total, _, _ = HEAD.unpack_from(self.inbuf)
                if total < HEAD.size or total > MAX_MESSAGE:
                    ev.add("LOGIN-BAD length %d" % total)
                    return False
                if len(self.inbuf) < total:
                    return True
                msg = bytes(self.inbuf[:total])
                del self.inbuf[:total]
                ev.add("LOGIN " + msg.hex())
                if not self.respond():
                    return False
                self.phase = "mux"
            else:
                if len(self.inbuf) < FRAME.size:
                    return True
                length, _, dst, src, flag = FRAME.unpack_from(self.inbuf)
                if len(self.inbuf) < FRAME.size + length:
                    return True
                body = bytes(self.inbuf[FRAME.size:FRAME.size + length])
                del self.inbuf[:FRAME.size + length]
                self.on_frame(flag, dst, src, body)

    def respond(self):
        s = self.server.settings.snapshot()
        mode = s["response"]
        if mode == "close":
            self.server.events.add("RESPONSE close")
            return False
        if mode == "none":
            self.server.events.add("RESPONSE none")
            return True
        text = s["text"]
        ip = socket.inet_aton(s["public_ip"])
        fixed = struct.pack("<I4sHHIHH", s["result"], ip, s["value"] & 0xFFFF, 0,
                            s["host_id"], len(text) & 0xFFFF, 0)
        if mode == "short":
            body = struct.pack("<I", s["result"]) + fixed[4:12]
        elif mode == "tiny":
            body = b"\0\0"
        elif mode == "overrun":
            body = fixed[:16] + struct.pack("<HH", len(text) + 100, 0) + text
        else:
            body = fixed + text
        data = head(MSG_LOGIN_RES, body)
        if s["first_frame"]:
            data += frame(FLAG_OPEN, 0, PROBE_ID)
        due = time.monotonic() + s["response_delay_ms"] / 1000.0
        if s["response_delay_ms"]:
            self.timers.append((due, data))
        else:
            self.write(data)
        self.server.events.add("RESPONSE " + mode)
        return True

    def on_frame(self, flag, dst, src, body):
        ev = self.server.events
        if flag == FLAG_OPEN and dst == 0:
            if self.server.settings.snapshot()["open"] != "accept":
                self.write(frame(FLAG_CLOSE, src, 0))
                ev.add("MUX-REFUSED %d" % src)
                return
            sid = self.next_id
            self.next_id += 1
            self.tunnels[sid] = src
            if self.online_id is None:
                self.online_id = sid
            else:
                self.reg_bufs[sid] = bytearray()
                self.newest_reg = sid
            self.write(frame(FLAG_OPEN, src, sid))
            ev.add("MUX-OPEN %d %d" % (src, sid))
        elif flag == FLAG_OPEN:
            ev.add("MUX-ANSWER %d %d" % (dst, src))
        elif flag == FLAG_CLOSE:
            ev.add("MUX-CLOSE %d" % dst)
            self.drop_tunnel(dst)
        elif flag == FLAG_DATA:
            if dst == self.online_id:
                self.online_buf += body
                self.on_online_bytes()
            elif dst in self.reg_bufs:
                self.reg_bufs[dst] += body
                self.on_registration_bytes(dst)
            else:
                ev.add("MUX-DATA %d %s" % (dst, body.hex()))
        else:
            ev.add("MUX-FLAG %d" % flag)

    def schedule_keepalive(self, now):
        period = self.server.settings.snapshot()["keepalive_ms"]
        self.keepalive_due = now + period / 1000.0 if period > 0 else None

    def keep_alive(self, now):
        """The server's keep-alive when one is due; the next one scheduled."""
        if self.online_id is None:
            self.keepalive_due = None
            return
        if self.server.settings.snapshot()["keepalive_ms"] > 0:
            self.write(frame(FLAG_DATA, self.tunnels[self.online_id], self.online_id,
                             head(MSG_KEEPALIVE, bytes(HEAD.size))))
            self.server.events.add("SERVER-KEEPALIVE %d" % now_ms())
        self.schedule_keepalive(now)

    def drop_tunnel(self, sid):
        self.tunnels.pop(sid, None)
        self.reg_bufs.pop(sid, None)
        if sid == self.online_id:
            self.online_id = None
        if sid == self.newest_reg:
            self.newest_reg = max(self.reg_bufs) if self.reg_bufs else None

    def on_registration_bytes(self, sid):
        ev = self.server.events
        buf = self.reg_bufs[sid]
        while len(buf) >= HEAD.size:
            _, _, total, msg_type, _ = HEAD.unpack_from(buf)
            if total < HEAD.size or total > MAX_MESSAGE:
                ev.add("REG-BAD length %d" % total)
                buf.clear()
                return
            if len(buf) < total:
                return
            msg = bytes(buf[:total])
            del buf[:total]
            msg_type &= 0xFFFFFF
            if msg_type == MSG_REGISTER:
                ev.add("REG " + msg.hex())
                tunnel = self.server.settings.snapshot()["reg_tunnel"]
                if tunnel:
                    self.write(frame(FLAG_DATA, self.tunnels[sid], sid, head(MSG_TUNNEL_REQ, tunnel)))
            elif msg_type == MSG_TUNNEL_ANSWER and total >= HEAD.size + 4:
                ev.add("TUNNEL-REFUSED %d" % struct.unpack_from("<I", msg, HEAD.size)[0])
            else:
                ev.add("REG-MSG %x %s" % (msg_type, msg.hex()))

    def on_online_bytes(self):
        ev = self.server.events
        while len(self.online_buf) >= HEAD.size:
            _, _, total, msg_type, _ = HEAD.unpack_from(self.online_buf)
            if total < HEAD.size:
                ev.add("ONLINE-BAD length %d" % total)
                self.online_buf.clear()
                return
            if len(self.online_buf) < total:
                return
            msg = bytes(self.online_buf[:total])
            del self.online_buf[:total]
            msg_type &= 0xFFFFFF
            ev.add("ONLINE %x %s" % (msg_type, msg.hex()))
            if msg_type == MSG_ONLINE_LOGON:
                ev.add("ONLINE-LOGON")
                self.answer_online()
            elif msg_type == MSG_KEEPALIVE:
                ev.add("KEEPALIVE %d" % now_ms())
            elif msg_type == MSG_LOG:
                ev.add("LOG " + msg[HEAD.size:].decode("latin-1"))

    def answer_online(self):
        s = self.server.settings.snapshot()
        mode = s["online"]
        text = b"welcome"
        if mode == "none":
            body = None
        elif mode == "refuse":
            body = struct.pack("<IIHH", s["online_result"], 0, 12, 0)
        elif mode == "short":
            body = struct.pack("<II", 0, 0)
        elif mode == "badtext":
            body = struct.pack("<IIHH", 0, 0, 12, len(text) + 1) + text
        elif mode == "bare":
            body = struct.pack("<IIHH", 0, 0, 12, 0)
        else:
            body = struct.pack("<IIHH", 0, 0, 12, len(text)) + text
        if body is not None:
            self.write(frame(FLAG_DATA, self.tunnels[self.online_id], self.online_id,
                             head(MSG_ONLINE_ANSWER, body)))
        ev = self.server.events
        ev.add("ONLINE-ANSWER " + mode)
        if mode in ("ok", "bare") and s["name"] != "-":
            self.write(frame(FLAG_DATA, self.tunnels[self.online_id], self.online_id,
                             head(MSG_NAME, name_body(s["name"].encode(), s["description"].encode()))))
            ev.add("NAME-PUSHED " + s["name"])
        if mode in ("ok", "bare"):
            self.schedule_keepalive(time.monotonic())


class Server:
    def __init__(self, args):
        self.verbose = args.verbose
        self.listen_address = args.listen
        self.events = Events(args.verbose)
        self.settings = Settings()
        for key in Settings.DEFAULTS:
            value = getattr(args, key)
            if value is not None:
                self.settings.set(key, value, False)
        self.settings.keep_as_initial()
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(args.cert, args.key)
        self.lock = threading.Lock()
        self.current = None
        self.count = 0
        self.live = []  # (connection, thread) not yet ended
        self.done = threading.Event()

    def listen(self):
        self.tls_sock = socket.socket()
        self.tls_sock.bind((self.listen_address, 0))
        self.tls_sock.listen(16)
        self.ctl_sock = socket.socket()
        self.ctl_sock.bind(("127.0.0.1", 0))
        self.ctl_sock.listen(4)
        threading.Thread(target=self.accept_loop, daemon=True).start()
        threading.Thread(target=self.control_loop, daemon=True).start()
        print("READY %d %d" % (self.tls_sock.getsockname()[1], self.ctl_sock.getsockname()[1]), flush=True)

    def accept_loop(self):
        while True:
            raw, _ = self.tls_sock.accept()
            with self.lock:
                self.count += 1
                conn = Connection(self, raw, self.count)
                self.current = conn
            self.events.add("CONNECTION %d %d" % (conn.number, now_ms()))
            thread = threading.Thread(target=conn.serve, daemon=True)
            with self.lock:
                self.live = [(c, t) for c, t in self.live if t.is_alive()] + [(conn, thread)]
            thread.start()

    def control_loop(self):
        while True:
            sock, _ = self.ctl_sock.accept()
            threading.Thread(target=self.control, args=(sock,), daemon=True).start()

    def control(self, sock):
        with sock, sock.makefile("rwb") as f:
            for line in f:
                words = line.decode("latin-1").rstrip("\r\n").split(" ")
                try:
                    reply = self.command(words)
                except (KeyError, ValueError, IndexError) as e:
                    reply = "ERR %r" % (e,)
                f.write((reply + "\n").encode("latin-1"))
                f.flush()
                if words[0] == "quit":
                    self.done.set()
                    return

    def command(self, words):
        cmd = words[0]
        with self.lock:
            conn = self.current
        if cmd == "set":
            self.settings.set(words[1], " ".join(words[2:]), True)
            return "OK"
        if cmd == "name":
            return self.to_online(conn, MSG_NAME, name_body(unhex(words[1]), unhex(words[2])))
        if cmd == "push":
            return self.to_online(conn, int(words[1], 16), unhex(words[2]))
        if cmd == "logoff":
            return self.to_online(conn, MSG_LOGOFF, struct.pack("<I", int(words[1], 0)))
        if cmd in ("rule", "tunnel"):
            if conn is None:
                return "ERR no connection"
            conn.send_registration(MSG_RULE if cmd == "rule" else MSG_TUNNEL_REQ, unhex(words[1]))
            return "OK"
        if cmd == "regclose":
            if conn is None:
                return "ERR no connection"
            conn.close_registration()
            return "OK"
        if cmd == "traffic":
            if conn is None:
                return "ERR no connection"
            conn.start_traffic(int(words[1]), int(words[2]))
            return "OK"
        if cmd == "close":
            if conn is None:
                return "ERR no connection"
            conn.close()
            return "OK"
        if cmd == "wait":
            prefix = " ".join(words[1:-2])
            found = self.events.wait(prefix, int(words[-2]), int(words[-1]) / 1000.0)
            return "OK " + found if found is not None else "ERR timeout"
        if cmd == "count":
            return "OK %d" % len(self.events.matching(" ".join(words[1:])))
        if cmd == "list":
            return "OK " + "|".join(self.events.matching(" ".join(words[1:])))
        if cmd == "reset":
            return self.reset()
        if cmd == "quit":
            return "OK"
        return "ERR unknown command"

    def reset(self):
        with self.lock:
            live, self.live = self.live, []
        for conn, thread in live:
            conn.close()
        for conn, thread in live:
            thread.join(5)
            if thread.is_alive():
                return "ERR connection %d did not end" % conn.number
        with self.lock:
            self.current = None
            self.count = 0
        self.settings.reset()
        self.events.clear()
        return "OK"

    @staticmethod
    def to_online(conn, msg_type, body):
        if conn is None:
            return "ERR no connection"
        conn.send_online(msg_type, body)
        return "OK"


def main():
    p = argparse.ArgumentParser(description="stand-in logon server")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--silent", action="store_true", help="no keep-alives of the server (--keepalive_ms 0)")
    p.add_argument("--listen", default="127.0.0.1")
    for key in Settings.DEFAULTS:
        p.add_argument("--" + key, dest=key)
    args = p.parse_args()
    if args.silent:
        args.keepalive_ms = "0"
    server = Server(args)
    server.listen()
    server.done.wait()


if __name__ == "__main__":
    main()
