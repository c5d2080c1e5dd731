#!/usr/bin/env python3
"""Stand-in for both ends of the tray IPC over a Unix-domain stream socket.

Wire format (host byte order, little-endian here): every packet is a 536-byte
header -- byte 0 magic 0xFD, byte 1 direction (0 request, 1 reply), bytes
2-131 the command name NUL-padded, bytes 132-135 the payload length (u32),
bytes 136-535 zero -- followed by that many payload bytes. Command records:

  LOGIN 104: u8 type, u8 result, 32s account, 32s password, 34s text, i32 error
  GET_STATUS reply 8: u16 state, u16 zero, i32 error
  GET_SETTING / SET_SETTING 325: u8 result, 32s section, 32s key, 260s value
  GET_VPN 4120: 8 reserved bytes, 16s address, 4096s groups JSON
  GET_VPN_MEMBERS 4100: u32 group id, 4096s members JSON
  GET_CONTROL_LISTS 524: u16 result, u16 size, 260s names, 260s times
  COMPARE_VERSION 4: i32;  LOGOUT, GET_STATUS request, KILLSERVER: no payload

serve PATH [options]
    The service's side. Prints "READY", then per connection "CONNECT <client
    socket path>", per request one "REQUEST <command> len=<n> extra=<bytes
    pending after the packet> header=<ok|bad> <decoded fields>" line (fields
    checked against the table: "padding=ok" when every byte after a text's NUL
    and every reserved byte is zero), or "IGNORED <command> <len>" for an
    unknown command or a request of the wrong length (no reply, connection
    kept). Answers like the service with canned data: LOGIN succeeds for type 3
    and for account "alice" / password "s3cret" (error -7 otherwise); GET_STATUS
    state 1 error 0; settings kept in memory (SET_SETTING with an empty key
    fails); GET_VPN address 10.8.0.5 and one group; GET_VPN_MEMBERS for group 7;
    control list "alice|bob|" / "1700000000|-5|"; COMPARE_VERSION answers the
    version plus one; KILLSERVER prints "KILLSERVER" and is not answered;
    ENUM_SCREEN, the screen agent's first request, answers one screen (so
    the stand-in can also sit on the agent's path, as a squatter would).
    SET_SETTING in section "peer" scripts it: key "status" value "<state>,<error>"
    sets the GET_STATUS answer; key "next" makes the next reply (after this one)
    misbehave: "wrong_length" (one byte more), "bad_magic" (magic 0),
    "other_name" (the name of another command), "short_version"
    (COMPARE_VERSION answers 2 bytes) or "close" (the connection is closed
    right after that reply, then "CLOSED" is printed) or "die" (the process
    prints "DIE" and exits without answering the next request).
    Options after PATH:
      --state S,E        the GET_STATUS answer at start (default 1,0)
      --set SEC.KEY=VAL  a setting at start (repeatable)
      --vpn-groups JSON  the group-list text GET_VPN answers
      --vpn-members ID=JSON  the member-list text of group ID (repeatable)
      --mask-password    GET_SETTING of a set [base] password answers
                         "********", as the service answers a non-root client
      --follow-login     LOGIN and LOGOUT change the state as the service's
                         do: type 1 empties [base] hostname and is answered
                         after [peer] login_delay ms (state 2 meanwhile), then
                         for user1 / s3cret state 1 with [base] user and
                         hostname set, else state 0 with error -1; type 3
                         answers state 2 to the next GET_STATUS, then 1;
                         LOGOUT: state 0. A GET_STATUS is answered after
                         [peer] status_delay ms, with the state of then.
      --refuse-others    the socket is made mode 0666 and a client whose uid
                         (SO_PEERCRED) is not 0 is answered as the service
                         answers a user outside its admin group: every
                         SET_SETTING, and a GET_SETTING of a key outside the
                         tray's [base] keys, with result 0 and an empty value;
                         a set [base] password or lockpsw reads "********"
      --login-outlasts-poll  with --follow-login: a type-1 LOGIN is answered
                         only once two GET_STATUS have reported its state 2
                         (at most 20 s), as a logon over the network outlasts
                         the tray's once-a-second polls (two: the tray's
                         screens may ask once besides its poll)
      --login-waits-for-polls N  with --follow-login: a type-1 LOGIN leaves
                         the state as the last LOGOUT left it (0, error 0;
                         never 2) until N GET_STATUS have been answered since
                         that LOGOUT (at most 20 s), then is answered as
                         above: a logon that ends after the tray read the
                         logout's off line, with no state between

client PATH LIMIT
    The tray application's side against a server that echoes every request of
    the correct length (direction 1, same name, same payload) and ignores other
    lengths; LIMIT is the server's payload bound. Prints "PID <pid>", then
    "PASS <case>" or "FAIL <case> <why>" per case, then "DONE".

tray PATH ROLE
    The tray application's side against the real service, whose listener
    holds: state 1 error 0; [base] hostname "h1", fastcode "k123456789",
    pass "secretpass", fastcodepwd "fcp", password "visit1", lockpsw "lock1",
    user "alice";
    [forward] key "x"; VPN address 10.8.0.5 with the group list above and
    members for group 7; control list alice at 1700000000, bob at -5; login
    error -7. ROLE "admin" (root or a member of the service's admin group)
    expects LOGIN types 3 and 5 to succeed, every key in the clear, writes
    [base] password "newpw" and logs out; ROLE "user" (anyone else) expects
    the tray's [base] keys only, the passwords masked, every LOGIN answered
    with result 0, every SET_SETTING with result 0 and an empty value, and
    LOGOUT to close the connection unanswered (the group list stays). Prints
    "PASS <case>" or "FAIL <case> <why>" per case, then "DONE".
    With a third argument "live" the service is the real one with the same
    settings in its configuration file but nothing else: any state, login
    error 0, an empty control list, no VPN address, groups or members.

get PATH SECTION KEY
    One GET_SETTING as the tray sends it: prints "VALUE <result> <text>", or
    "NO-ANSWER" and exits with 1 when the service does not answer.

status PATH
    One GET_STATUS as the tray sends it: prints "STATUS <state> <error>", or
    "NO-ANSWER" and exits with 1 when the service does not answer.

Every mode that connects (client, tray, get, status, setloop, burst) talks only to a
server that runs as root or as this process's effective user, as the
product's client does: the socket paths lie in world-writable /tmp, where
anyone may bind them while the service is down. Another server is refused
with "REFUSED <path>: the server runs as uid <uid>, not root or <euid>"
and exit status 1.

hold PATH N
    Opens N connections and sends nothing on them, as a user crowding the
    socket would. Prints "OPEN N" once all are connected, then "CLOSED <k>"
    each time the server has closed more of them (k in all), and ends once
    every one is closed or 120 s have passed. PATH "tcp:<port>" crowds
    127.0.0.1:<port> instead (any server there): it stops opening at the
    first connection not made within 2 s (a server out of descriptors leaves
    its backlog full) and prints "OPEN <n>" with the number it made.

setloop PATH
    Sends SET_SETTING [loop] k<i> = v<i> for i = 0, 1, ... on one connection
    and prints "ACK <i>" once each reply with result 1 arrived; at the first
    missing or refused reply prints "END <i>" and stops.

burst PATH N
    Sends N SET_SETTING [base] k<i> = v on one connection, as fast as the
    replies come, and prints "REFUSED <k>": how many were answered with
    result 0.
"""

import os
import socket
import struct
import sys
import threading
import time

from peer_io import recv_exact, recv_until_eof, say

MAGIC = 0xFD
HEADER = struct.Struct("<BB130sI400s")
assert HEADER.size == 536

SIZES = {
    "LOGIN": 104, "LOGOUT": 0, "GET_STATUS": 0, "GET_SETTING": 325, "SET_SETTING": 325,
    "GET_VPN": 4120, "GET_VPN_MEMBERS": 4100, "GET_CONTROL_LISTS": 524,
    "COMPARE_VERSION": 4, "KILLSERVER": 0, "ENUM_SCREEN": 0,
}

LOGIN = struct.Struct("<BB32s32s34si")
STATUS = struct.Struct("<HHi")
SETTING = struct.Struct("<B32s32s260s")
VPN_INFO = struct.Struct("<8s16s4096s")
VPN_MEMBERS = struct.Struct("<I4096s")
CONTROL = struct.Struct("<HH260s260s")

GROUPS_JSON = '{"grps":[{"id":7,"name":"office","type":1}]}'
MEMBERS_JSON = '{"group_id":7,"mbrs":[{"ip_address":"10.8.0.6","is_online":1,"name":"bob","type":1}]}'

def header(command, length, direction=0, magic=MAGIC):
    return HEADER.pack(magic, direction, command.encode(), length, b"")


def text(field):
    """(text, padding_ok) of a NUL-terminated fixed field."""
    nul = field.find(b"\0")
    if nul < 0:
        return field.decode("latin-1"), False
    return field[:nul].decode("latin-1"), not any(field[nul:])


def pad(value, size):
    data = value.encode()
    assert len(data) < size
    return data + b"\0" * (size - len(data))


# ---------------------------------------------------------------- serve mode

# The [base] keys the service lets a user outside its admin group read.
TRAY_KEYS = ("hostname", "fastcode", "user", "lastuser", "locked", "openlock", "onlyservice", "password", "lockpsw")

class Service:
    def __init__(self, follow_login=False):
        self.lock = threading.Lock()
        self.settings = {}
        self.state, self.error = 1, 0
        self.follow_login = follow_login
        self.pending_state = None  # state after the next GET_STATUS (type 3)
        self.groups_json = GROUPS_JSON
        self.members_json = {7: MEMBERS_JSON}
        self.mask_password = False
        self.refuse_others = False
        self.login_outlasts_poll = False
        self.logging_in_reported = threading.Condition(self.lock)
        self.reported = 0  # GET_STATUS answers that reported the pending login's state 2
        self.login_waits_for_polls = 0
        self.polls_since_logout = 0  # GET_STATUS answers since the last LOGOUT

    def decode(self, command, p):
        """Decoded fields of a request as 'k=v' words, padding checked."""
        ok = True
        words = []
        if command == "LOGIN":
            t, r, acc, pw, txt, err = LOGIN.unpack(p)
            parts = [text(acc), text(pw), text(txt)]
            ok = all(pok for _, pok in parts)
            words = ["type=%d" % t, "result=%d" % r, "account=" + parts[0][0], "password=" + parts[1][0],
                     "text=" + parts[2][0], "error=%d" % err]
        elif command in ("GET_SETTING", "SET_SETTING"):
            r, sec, key, val = SETTING.unpack(p)
            parts = [text(sec), text(key), text(val)]
            ok = all(pok for _, pok in parts)
            words = ["result=%d" % r, "section=" + parts[0][0], "key=" + parts[1][0], "value=" + parts[2][0]]
        elif command == "GET_VPN_MEMBERS":
            gid, members = VPN_MEMBERS.unpack(p)
            ok = not any(members)
            words = ["group=%d" % gid]
        elif command == "GET_VPN":
            ok = not any(p[8:])
            words = ["reserved=%08x,%08x" % struct.unpack("<II", p[:8])]
        elif command == "GET_CONTROL_LISTS":
            ok = not any(p)
        elif command == "COMPARE_VERSION":
            words = ["version=%d" % struct.unpack("<i", p)[0]]
        return ["padding=" + ("ok" if ok else "bad")] + words

    def follow(self, command, p):
        """The service's login behaviour; a LOGIN reply, or None to go on."""
        if command == "LOGOUT":
            with self.lock:
                self.state, self.error = 0, 0
                self.polls_since_logout = 0
            return None
        if command == "GET_STATUS":
            with self.lock:
                delay = int(self.settings.get(("peer", "status_delay"), "0") or 0)
            time.sleep(delay / 1000.0)
            with self.lock:
                reply = STATUS.pack(self.state, 0, self.error)
                self.polls_since_logout += 1
                if self.state == 2:
                    self.reported += 1
                self.logging_in_reported.notify_all()
                if self.pending_state is not None:
                    self.state, self.pending_state = self.pending_state, None
            return reply
        if command != "LOGIN":
            return None
        t, _, acc, pw, txt, _ = LOGIN.unpack(p)
        if t == 3:
            with self.lock:
                self.state, self.error, self.pending_state = 2, 0, 1
            return LOGIN.pack(t, 1, acc, pw, txt, 0)
        if t != 1:
            return LOGIN.pack(t, 0, acc, pw, txt, 0)
        with self.lock:
            self.settings[("base", "hostname")] = ""
            if not self.login_waits_for_polls:
                self.state, self.error = 2, 0
            self.reported = 0
            delay = int(self.settings.get(("peer", "login_delay"), "0") or 0)
        time.sleep(delay / 1000.0)
        if self.login_waits_for_polls:
            with self.lock:
                self.logging_in_reported.wait_for(
                    lambda: self.polls_since_logout >= self.login_waits_for_polls, timeout=20)
        if self.login_outlasts_poll:
            with self.lock:
                self.logging_in_reported.wait_for(lambda: self.reported >= 2, timeout=20)
        good = text(acc)[0] == "user1" and text(pw)[0] == "s3cret"
        with self.lock:
            if good:
                self.state, self.error = 1, 0
                self.settings[("base", "user")] = text(acc)[0]
                self.settings[("base", "hostname")] = "host-" + text(acc)[0]
            else:
                self.state, self.error = 0, -1
        return LOGIN.pack(t, 1 if good else 0, acc, pw, txt, 0 if good else -1)

    def answer(self, command, p, uid=0):
        """Reply payload, or None for no reply; `uid` is the client's."""
        if self.follow_login:
            reply = self.follow(command, p)
            if reply is not None:
                return reply
        with self.lock:
            if command == "LOGIN":
                t, _, acc, pw, txt, _ = LOGIN.unpack(p)
                good = t == 3 or (t == 1 and text(acc)[0] == "alice" and text(pw)[0] == "s3cret")
                return LOGIN.pack(t, 1 if good else 0, acc, pw, txt, 0 if good else -7)
            if command == "LOGOUT":
                return b""
            if command == "GET_STATUS":
                return STATUS.pack(self.state, 0, self.error)
            if command == "GET_SETTING":
                _, sec, key, _ = SETTING.unpack(p)
                name = (text(sec)[0].lower() or "base", text(key)[0].lower())
                value = self.settings.get(name, "")
                other = self.refuse_others and uid != 0
                if other and (name[0] != "base" or name[1] not in TRAY_KEYS):
                    return SETTING.pack(0, sec, key, pad("", 260))
                masked = ("base", "password") if self.mask_password else None
                if value and (name == masked or (other and name in (("base", "password"), ("base", "lockpsw")))):
                    value = "********"
                return SETTING.pack(1, sec, key, pad(value, 260))
            if command == "SET_SETTING":
                _, sec, key, val = SETTING.unpack(p)
                if self.refuse_others and uid != 0:
                    return SETTING.pack(0, sec, key, pad("", 260))
                k = text(key)[0]
                if k:
                    self.settings[(text(sec)[0].lower() or "base", k.lower())] = text(val)[0]
                return SETTING.pack(1 if k else 0, sec, key, val)
            if command == "GET_VPN":
                return VPN_INFO.pack(p[:8], pad("10.8.0.5", 16), pad(self.groups_json, 4096))
            if command == "GET_VPN_MEMBERS":
                gid, _ = VPN_MEMBERS.unpack(p)
                return VPN_MEMBERS.pack(gid, pad(self.members_json.get(gid, ""), 4096))
            if command == "GET_CONTROL_LISTS":
                return CONTROL.pack(1, 524, pad("alice|bob|", 260), pad("1700000000|-5|", 260))
            if command == "COMPARE_VERSION":
                return struct.pack("<i", struct.unpack("<i", p)[0] + 1)
            if command == "ENUM_SCREEN":
                return b"\x01"
            return None

    def control(self, command, p):
        """Scripting through SET_SETTING [peer]; answers the 'next' mode, if any."""
        if command != "SET_SETTING":
            return None
        _, sec, key, val = SETTING.unpack(p)
        if text(sec)[0] != "peer":
            return None
        if text(key)[0] == "status":
            s, e = text(val)[0].split(",")
            with self.lock:
                self.state, self.error = int(s), int(e)
        elif text(key)[0] == "next":
            return text(val)[0]
        return None

    def serve_connection(self, conn):
        say("CONNECT " + (conn.getpeername() or "-"))
        _, uid, _ = UCRED.unpack(conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, UCRED.size))
        mode = None
        with conn:
            while True:
                raw = recv_exact(conn, 536)
                if raw is None:
                    return
                magic, direction, name, length, reserved = HEADER.unpack(raw)
                command, name_ok = text(name)
                if magic != MAGIC:
                    say("BADMAGIC")
                    return
                payload = recv_exact(conn, length) if length else b""
                if payload is None:
                    return
                try:
                    extra = len(conn.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT))
                except BlockingIOError:
                    extra = 0
                if command == "KILLSERVER":
                    say("KILLSERVER")
                    continue
                if SIZES.get(command) != length:
                    say("IGNORED %s %d" % (command, length))
                    continue
                head_ok = direction == 0 and name_ok and not any(reserved)
                say("REQUEST %s len=%d extra=%d header=%s %s" % (
                    command, length, extra, "ok" if head_ok else "bad", " ".join(self.decode(command, payload))))
                if mode == "die":
                    say("DIE")
                    os._exit(0)
                reply = self.answer(command, payload, uid)
                if reply is None:
                    continue
                consumed = mode is not None and (mode != "short_version" or command == "COMPARE_VERSION")
                reply_name, magic_out = command, MAGIC
                if consumed and mode == "wrong_length":
                    reply += b"\0"
                elif consumed and mode == "bad_magic":
                    magic_out = 0
                elif consumed and mode == "other_name":
                    reply_name = "GET_SETTING" if command != "GET_SETTING" else "SET_SETTING"
                elif consumed and mode == "short_version":
                    reply = reply[:2]
                conn.sendall(header(reply_name, len(reply), 1, magic_out) + reply)
                if consumed and mode == "close":
                    conn.close()
                    say("CLOSED")
                    return
                if consumed:
                    mode = None
                mode = self.control(command, payload) or mode


def serve(path, options):
    service = Service("--follow-login" in options)
    i = 0
    while i < len(options):
        if options[i] == "--state":
            s, e = options[i + 1].split(",")
            service.state, service.error = int(s), int(e)
            i += 1
        elif options[i] == "--vpn-groups":
            service.groups_json = options[i + 1]
            i += 1
        elif options[i] == "--vpn-members":
            gid, json_text = options[i + 1].split("=", 1)
            service.members_json[int(gid)] = json_text
            i += 1
        elif options[i] == "--mask-password":
            service.mask_password = True
        elif options[i] == "--refuse-others":
            service.refuse_others = True
        elif options[i] == "--login-outlasts-poll":
            service.login_outlasts_poll = True
        elif options[i] == "--login-waits-for-polls":
            service.login_waits_for_polls = int(options[i + 1])
            i += 1
        elif options[i] == "--set":
            name, value = options[i + 1].split("=", 1)
            sec, key = name.split(".", 1)
            service.settings[(sec.lower(), key.lower())] = value
            i += 1
        i += 1
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    srv.bind(path)
    if service.refuse_others:
        os.chmod(path, 0o666)
    srv.listen(5)
    say("READY")
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=service.serve_connection, args=(conn,), daemon=True).start()


# --------------------------------------------------------------- client mode

UCRED = struct.Struct("iII")  # pid, uid, gid of SO_PEERCRED


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    # A blocking connect waits while the listener's backlog is full (a
    # non-blocking one fails with EAGAIN at once).
    s.connect(path)
    s.settimeout(10)
    _, uid, _ = UCRED.unpack(s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, UCRED.size))
    if uid not in (0, os.geteuid()):
        s.close()
        say("REFUSED %s: the server runs as uid %d, not root or %d" % (path, uid, os.geteuid()))
        sys.exit(1)
    return s


def read_packet(s):
    raw = recv_exact(s, 536)
    if raw is None:
        return None
    magic, direction, name, length, reserved = HEADER.unpack(raw)
    payload = recv_exact(s, length) if length else b""
    return raw, magic, direction, name, length, reserved, payload


def requests():
    """One request payload per tray command, built from the tables."""
    vpn = bytearray(4120)
    vpn[8:8 + 8] = b"1.2.3.4\0"  # the caller's record travels unchanged
    return [
        ("LOGIN", LOGIN.pack(1, 0, pad("alice", 32), pad("s3cret", 32), pad("K-123", 34), 0)),
        ("LOGOUT", b""),
        ("GET_STATUS", b""),
        ("GET_SETTING", SETTING.pack(0, pad("base", 32), pad("hostname", 32), b"\0" * 260)),
        ("SET_SETTING", SETTING.pack(0, pad("base", 32), pad("startrun", 32), pad("true", 260))),
        ("GET_VPN", bytes(vpn)),
        ("GET_VPN_MEMBERS", VPN_MEMBERS.pack(7, b"\0" * 4096)),
        ("GET_CONTROL_LISTS", b"\0" * 524),
    ]


def check(name, cond, why=""):
    say(("PASS " + name) if cond else ("FAIL %s %s" % (name, why)))


def client(path, limit):
    say("PID %d" % os.getpid())
    s = connect(path)
    for command, payload in requests():
        s.sendall(header(command, len(payload)) + payload)
        got = read_packet(s)
        if got is None:
            check("roundtrip_" + command, False, "no reply")
            continue
        raw, magic, direction, name, length, reserved, reply = got
        expected_head = HEADER.pack(MAGIC, 1, command.encode(), len(payload), b"")
        check("roundtrip_" + command, raw == expected_head and reply == payload,
              "header or payload differs")

    # A wrong-length request is not answered; the connection stays usable:
    # the next answer to arrive is the one of the following request.
    s.sendall(header("GET_STATUS", 4) + b"\1\2\3\4")
    s.sendall(header("SET_SETTING", 325) + SETTING.pack(0, pad("base", 32), pad("k", 32), pad("v", 260)))
    got = read_packet(s)
    check("wrong_length_ignored", got is not None and text(got[3])[0] == "SET_SETTING" and got[4] == 325,
          "unexpected reply")
    s.close()

    # A zero-length packet is exactly the 536 header bytes, both ways.
    s = connect(path)
    s.sendall(header("LOGOUT", 0))
    s.shutdown(socket.SHUT_WR)
    data = recv_until_eof(s)
    check("zero_length_is_536", data == HEADER.pack(MAGIC, 1, b"LOGOUT", 0, b""), "got %d bytes" % len(data))
    s.close()

    # A bad magic closes the connection without a reply.
    s = connect(path)
    s.sendall(header("LOGOUT", 0, magic=0x7E))
    check("bad_magic_closes", s.recv(65536) == b"", "connection not closed")
    s.close()

    # A length above the server's bound closes the connection unread.
    s = connect(path)
    s.sendall(header("GET_VPN", limit + 1))
    check("oversize_closes", s.recv(65536) == b"", "connection not closed")
    s.close()
    say("DONE")


# ----------------------------------------------------------------- tray mode

def exchange(s, command, payload):
    """Sends one request; (header ok, reply payload) or None without a reply."""
    s.sendall(header(command, len(payload)) + payload)
    got = read_packet(s)
    if got is None:
        return None
    raw, magic, direction, name, length, reserved, reply = got
    ok = magic == MAGIC and direction == 1 and text(name)[0] == command and not any(reserved)
    return ok, reply


def setting(s, command, section, key, value=""):
    got = exchange(s, command, SETTING.pack(0, pad(section, 32), pad(key, 32), pad(value, 260)))
    if got is None or len(got[1]) != 325:
        return None
    r, sec, k, val = SETTING.unpack(got[1])
    return r, text(val)[0]


def tray(path, role, live=False):
    # What the service's listener holds: canned by the test's fakes, or the
    # real service's own view of a host with no VPN and no peers.
    login_error = 0 if live else -7
    names_text, times_text = ("", "") if live else ("alice|bob|", "1700000000|-5|")
    vpn_address = "" if live else "10.8.0.5"
    groups, members = ("", "") if live else (GROUPS_JSON, MEMBERS_JSON)

    def status_ok(got):
        if live:
            return got is not None and got[0] and len(got[1]) == STATUS.size
        return got is not None and got[0] and got[1] == STATUS.pack(1, 0, 0)

    admin = role == "admin"
    s = connect(path)
    got = exchange(s, "GET_STATUS", b"")
    check("status", status_ok(got), repr(got))

    # Only an admin logs the host on; anyone else is answered result 0.
    for login_type, want in ((2, 0), (3, 1 if admin else 0), (4, 0), (5, 1 if admin else 0)):
        got = exchange(s, "LOGIN", LOGIN.pack(login_type, 0, pad("", 32), pad("", 32), pad("K-1", 34), 0))
        ok = got is not None and got[0] and len(got[1]) == 104
        if ok:
            t, r, acc, pw, txt, err = LOGIN.unpack(got[1])
            ok = t == login_type and r == want and err == login_error and text(txt)[0] == "K-1"
        check("login_type_%d" % login_type, ok, repr(got))

    # A wrong length or an unknown command gets no reply; the next request is
    # answered on the same connection.
    s.sendall(header("GET_STATUS", 4) + b"\1\2\3\4")
    s.sendall(header("NO_SUCH_COMMAND", 0))
    s.sendall(header("GET_SETTING", 324) + b"\0" * 324)
    got = exchange(s, "GET_STATUS", b"")
    check("ignored_then_answered", status_ok(got), repr(got))

    for length in (0, 524):
        got = exchange(s, "GET_CONTROL_LISTS", b"\0" * length)
        ok = got is not None and got[0] and len(got[1]) == 524
        if ok:
            r, size, names, times = CONTROL.unpack(got[1])
            ok = (got[1][:4] == bytes([1, 0, 0x0C, 2]) and text(names)[0] == names_text
                  and text(times)[0] == times_text)
        check("control_lists_%d" % length, ok, repr(got and got[1][:40]))

    got = exchange(s, "GET_VPN_MEMBERS", VPN_MEMBERS.pack(7, b"\0" * 4096))
    check("vpn_members", got is not None and got[0] and len(got[1]) == 4100
          and VPN_MEMBERS.unpack(got[1])[0] == 7 and text(VPN_MEMBERS.unpack(got[1])[1])[0] == members)
    got = exchange(s, "GET_VPN_MEMBERS", VPN_MEMBERS.pack(99, b"\0" * 4096))
    check("vpn_members_unknown", got is not None and len(got[1]) == 4100 and text(got[1][4:])[0] == "")
    got = exchange(s, "GET_VPN", b"\0" * 4120)
    ok = got is not None and got[0] and len(got[1]) == 4120
    check("vpn", ok and text(got[1][8:24])[0] == vpn_address and text(got[1][24:])[0] == groups)

    if admin:
        for key, want in (("pass", "secretpass"), ("fastcodepwd", "fcp"), ("password", "visit1"),
                          ("lockpsw", "lock1")):
            check("admin_get_" + key, setting(s, "GET_SETTING", "base", key) == (1, want))
        check("admin_get_forward", setting(s, "GET_SETTING", "forward", "key") == (1, "x"))
        check("admin_set_password", setting(s, "SET_SETTING", "base", "password", "newpw")[0] == 1)
        check("admin_get_password", setting(s, "GET_SETTING", "", "password") == (1, "newpw"))
    else:
        for key, want in (("hostname", "h1"), ("fastcode", "k123456789"), ("user", "alice"),
                          ("password", "********"), ("lockpsw", "********")):
            check("user_get_" + key, setting(s, "GET_SETTING", "base", key) == (1, want))
        for section, key in (("base", "pass"), ("base", "fastcodepwd"), ("forward", "key"), ("Base", "user")):
            check("user_get_refused_%s_%s" % (section, key),
                  setting(s, "GET_SETTING", section, key) == (0, ""))
        for section, key, value in (("base", "user", "bob"), ("base", "password", "********"),
                                    ("base", "password", "evil"), ("base", "locked", "1"),
                                    ("base", "hostname", "evil"), ("base", "pass", "evil"),
                                    ("forward", "key", "evil")):
            check("user_set_refused_%s_%s_%s" % (section, key, value),
                  setting(s, "SET_SETTING", section, key, value) == (0, ""))

    if admin:
        # LOGOUT empties the group list; the VPN address stays.
        got = exchange(s, "LOGOUT", b"")
        check("logout", got is not None and got[0] and got[1] == b"")
        got = exchange(s, "GET_VPN", b"\0" * 4120)
        check("vpn_after_logout",
              got is not None and text(got[1][8:24])[0] == vpn_address and text(got[1][24:])[0] == "")
    else:
        # Refused: no reply, the connection ends, and nothing was cleared.
        try:
            got = exchange(s, "LOGOUT", b"")
        except OSError:
            got = None
        check("logout_refused_closes", got is None, repr(got))
        s.close()
        s = connect(path)
        got = exchange(s, "GET_VPN", b"\0" * 4120)
        check("vpn_after_logout",
              got is not None and text(got[1][8:24])[0] == vpn_address and text(got[1][24:])[0] == groups)
    s.close()
    say("DONE")


def get(path, section, key):
    try:
        got = setting(connect(path), "GET_SETTING", section, key)
    except OSError:
        got = None
    if got is None:
        say("NO-ANSWER")
        sys.exit(1)
    say("VALUE %d %s" % got)


def status(path):
    try:
        got = exchange(connect(path), "GET_STATUS", b"")
    except OSError:
        got = None
    if got is None or not got[0] or len(got[1]) != STATUS.size:
        say("NO-ANSWER")
        sys.exit(1)
    state, _, error = STATUS.unpack(got[1])
    say("STATUS %d %d" % (state, error))


def hold(path, count):
    import select
    if path.startswith("tcp:"):
        held = []
        for _ in range(count):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(2)
            try:
                s.connect(("127.0.0.1", int(path[4:])))
            except OSError:
                s.close()
                break
            held.append(s)
    else:
        held = [connect(path) for _ in range(count)]
    say("OPEN %d" % len(held))
    closed = 0
    deadline = time.monotonic() + 120
    while held and time.monotonic() < deadline:
        ready, _, _ = select.select(held, [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            try:
                data = s.recv(1)
            except OSError:
                data = b""
            if not data:
                held.remove(s)
                s.close()
                closed += 1
        if ready:
            say("CLOSED %d" % closed)


def setloop(path):
    s = connect(path)
    i = 0
    while True:
        try:
            got = setting(s, "SET_SETTING", "loop", "k%d" % i, "v%d" % i)
        except OSError:
            got = None
        if got is None or got[0] != 1:
            say("END %d" % i)
            return
        say("ACK %d" % i)
        i += 1


def burst(path, count):
    s = connect(path)
    refused = 0
    for i in range(count):
        got = setting(s, "SET_SETTING", "base", "k%d" % i, "v")
        if got is None:
            break
        if got[0] == 0:
            refused += 1
    say("REFUSED %d" % refused)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) >= 4 and sys.argv[1] == "client":
        client(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "tray":
        tray(sys.argv[2], sys.argv[3], len(sys.argv) >= 5 and sys.argv[4] == "live")
    elif len(sys.argv) >= 5 and sys.argv[1] == "get":
        get(sys.argv[2], sys.argv[3], sys.argv[4])
    elif len(sys.argv) >= 3 and sys.argv[1] == "status":
        status(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "hold":
        hold(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) >= 3 and sys.argv[1] == "setloop":
        setloop(sys.argv[2])
    elif len(sys.argv) >= 4 and sys.argv[1] == "burst":
        burst(sys.argv[2], int(sys.argv[3]))
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
