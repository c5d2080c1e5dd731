#!/usr/bin/env python3
"""Stand-in for the service's side of the screen-agent IPC, written from the
command table: a client that sends the steps given on its command line over
one connection and prints what the agent answers.

Packets are the local IPC's (536-byte header from tray_ipc_peer, direction 0
in requests, then the payload). Commands and payloads:
  ENUM_SCREEN       request: none        reply: 1 byte, number of heads
  GET_SCREEN_PARAM  request: 1 byte      reply: 152 bytes: u32 index, 128s
                    name, i32 left, top, right, bottom, u32 bits per pixel
  SELECT_SCREEN     request: 1 byte      reply: none
  GET_FRAME         request: none        reply: frame (20-byte head: u32
                    counter, width, height, bits, u16 number, u8 key, u8 0;
                    then NAL units), or 1 byte (no frame), or 2 bytes (select again)
  INPUT             request: one input message (8-byte head and body)  reply: none

Usage: screen_agent_client.py PATH STEP...
  enum            prints "ENUM count=<n>"
  param I         prints "PARAM index=.. name=.. left=.. top=.. right=.. bottom=.. bits=.."
                  (name "<bad padding>" when bytes after the name's NUL are not zero)
  select I        prints "SELECT len=<n>"
  frame FILE      prints "FRAME len=<n>" and, for a frame, " counter=.. width=..
                  height=.. bits=.. number=.. key=.. reserved=.."; the NAL units
                  are appended to FILE
  input HEX       prints "INPUT len=<n>"
  type N CHARS    INPUT of one text message (0x1F) of N characters, CHARS
                  repeated; prints "INPUT len=<n>"
  types K N CHARS K such INPUTs, each after the last one's answer; prints
                  "INPUT len=<n>" for each answer as it comes
  raw NAME HEX    any request; prints "REPLY NAME len=<n>", or "NOREPLY NAME"
                  when nothing comes within a second
  wait FILE       waits (30 s at most) until FILE exists, then prints "GO"
  frames N MODE HEX
                  N GET_FRAMEs, each followed by INPUT HEX unless HEX is "-";
                  with MODE "reselect" a 2-byte reply is followed by
                  GET_SCREEN_PARAM 0 and SELECT_SCREEN 0 (as the service
                  does), with "plain" by nothing; prints "FRAMES frames=..
                  none=.. reselect=.. bad=.." (replies of 20 bytes or more,
                  of 1 byte, of 2 bytes, of other sizes)
  inputs_until FILE HEX
                  INPUT HEX every 50 ms until FILE exists (30 s at most);
                  prints "INPUTS <n>", n the INPUTs answered
  inputs N HEX    N INPUTs of HEX at once, each after the last one's answer;
                  prints "INPUTS <n>"
  frames_until FILE S MODE HEX
                  as "frames", a GET_FRAME (and INPUT) every 50 ms until FILE
                  exists or S seconds pass; prints the "FRAMES" line with
                  " timed_out=0" or " timed_out=1" after it
  until_frame S   GET_FRAME every 50 ms, selecting head 0 again after each
                  2-byte reply, until a frame comes (printed as by "frame",
                  NAL units not kept, then " reselects=<n>", the selections
                  made on the way) or S seconds pass ("NOFRAME")
First "CONNECTED" (or "REFUSED <error>"), last "DONE"; "CLOSED" when the
agent closes the connection.

Usage: screen_agent_client.py PATH many N AT_ONCE STEP...
  The steps on N connections, AT_ONCE of them open together, each on a
  thread of its own; what each connection would print (from "CONNECTED" on,
  without "DONE") is kept, and for each distinct transcript "MANY <k> <its
  lines joined by ' | '>" is printed (k: the connections that had it), in
  the order of the transcripts, then "DONE".

Usage: screen_agent_client.py PATH rounds N WIDTH HEIGHT
  Runs N rounds of checks against an agent whose only head is WIDTH x HEIGHT,
  each check on connections of its own that are closed after it: the head
  count; the record of head 0 and of a head past the end; a frame asked
  before any selection; three frames of a selection; a new selection
  numbering its frames from 0 again; a 2-byte SELECT_SCREEN and other
  requests of the wrong size left unanswered (the next request's answer
  comes first); two connections selecting and reading frames at once, each
  numbering its own; INPUT messages answered; a bad magic and a short header
  closed by the agent; a client stalled in mid-header while another is
  served; connections that each ask as the one before them closes. Prints "ROUND <r> ok" per round passed, and at the first failure
  "ROUND <r> FAILED <check>: <what>" (a connection refused there means the
  agent is gone), then "ROUNDS <rounds passed>".

Usage: screen_agent_client.py PATH enums N
  N connections one after another, each asking ENUM_SCREEN once and closed
  after its answer, as the service's many short connections do, in one
  process (a program's start costs more than a connection). Prints
  "ENUMS <n> heads=<the head counts answered, each once, smallest first>"
  once all N were answered, or at the first connection refused, closed or
  not answered within the service's 10-s wait
  "ENUMS <connections answered before it> failed=<what>".
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_io import recv_exact  # noqa: E402
from peer_io import say as say_line  # noqa: E402
from tray_ipc_peer import HEADER, header, text  # noqa: E402

# The service gives up on an answer of the agent's after this long.
SERVICE_WAIT_S = 10.0

# Set on the threads of "many": the lines of the connection each serves.
transcript = threading.local()


def say(line):
    """Prints `line`, or keeps it in the transcript of this thread's connection."""
    lines = getattr(transcript, "lines", None)
    if lines is None:
        say_line(line)
    else:
        lines.append(line)


RECORD = struct.Struct("<I128siiiiI")
FRAME_HEAD = struct.Struct("<IIIIHBB")
assert RECORD.size == 152 and FRAME_HEAD.size == 20


def exchange(conn, name, payload, wait=None):
    """Sends a request; answers the reply payload, None when nothing came in
    `wait` seconds, or raises EOFError when the agent closed."""
    conn.sendall(header(name, len(payload)) + payload)
    conn.settimeout(wait)
    try:
        head = recv_exact(conn, HEADER.size)
    except socket.timeout:
        return None
    finally:
        conn.settimeout(None)
    if head is None:
        raise EOFError
    _, _, command, length, _ = HEADER.unpack(head)
    body = recv_exact(conn, length) if length else b""
    if body is None:
        raise EOFError
    return body


def frame_kind(body):
    """How a GET_FRAME reply counts: a frame (20 bytes or more), none (1
    byte), reselect (2 bytes) or bad."""
    return ("frames" if len(body) >= FRAME_HEAD.size else "none" if len(body) == 1
            else "reselect" if len(body) == 2 else "bad")


def take_frame(conn, counts, reselect, message):
    """One GET_FRAME, counted by its kind in `counts`; with `reselect`, a
    reselect answer is followed by the head's selection again; a non-empty
    `message` goes as an INPUT after it."""
    kind = frame_kind(exchange(conn, "GET_FRAME", b""))
    counts[kind] += 1
    if kind == "reselect" and reselect:
        exchange(conn, "GET_SCREEN_PARAM", b"\0")
        exchange(conn, "SELECT_SCREEN", b"\0")
    if message:
        exchange(conn, "INPUT", message)


def run(conn, steps):
    i = 0
    while i < len(steps):
        step = steps[i]
        if step == "enum":
            body = exchange(conn, "ENUM_SCREEN", b"")
            say("ENUM count=%d" % body[0] if len(body) == 1 else "ENUM len=%d" % len(body))
            i += 1
        elif step == "param":
            body = exchange(conn, "GET_SCREEN_PARAM", bytes([int(steps[i + 1])]))
            if len(body) != RECORD.size:
                say("PARAM len=%d" % len(body))
            else:
                index, name, left, top, right, bottom, bits = RECORD.unpack(body)
                name, padding_ok = text(name)
                say("PARAM index=%d name=%s left=%d top=%d right=%d bottom=%d bits=%d" %
                    (index, name if padding_ok else "<bad padding>", left, top, right, bottom, bits))
            i += 2
        elif step == "select":
            body = exchange(conn, "SELECT_SCREEN", bytes([int(steps[i + 1])]))
            say("SELECT len=%d" % len(body))
            i += 2
        elif step == "frame":
            body = exchange(conn, "GET_FRAME", b"")
            line = "FRAME len=%d" % len(body)
            if len(body) >= FRAME_HEAD.size:
                fields = FRAME_HEAD.unpack_from(body)
                line += " counter=%d width=%d height=%d bits=%d number=%d key=%d reserved=%d" % fields
                with open(steps[i + 1], "ab") as f:
                    f.write(body[FRAME_HEAD.size:])
            say(line)
            i += 2
        elif step == "input":
            body = exchange(conn, "INPUT", bytes.fromhex(steps[i + 1]))
            say("INPUT len=%d" % len(body))
            i += 2
        elif step == "type":
            body = exchange(conn, "INPUT", text_message(int(steps[i + 1]), steps[i + 2]))
            say("INPUT len=%d" % len(body))
            i += 3
        elif step == "types":
            message = text_message(int(steps[i + 2]), steps[i + 3])
            for _ in range(int(steps[i + 1])):
                body = exchange(conn, "INPUT", message)
                say("INPUT len=%d" % len(body))
            i += 4
        elif step == "raw":
            name = steps[i + 1]
            body = exchange(conn, name, bytes.fromhex(steps[i + 2]), wait=1.0)
            say("NOREPLY %s" % name if body is None else "REPLY %s len=%d" % (name, len(body)))
            i += 3
        elif step == "frames":
            counts = {"frames": 0, "none": 0, "reselect": 0, "bad": 0}
            message = b"" if steps[i + 3] == "-" else bytes.fromhex(steps[i + 3])
            for _ in range(int(steps[i + 1])):
                take_frame(conn, counts, steps[i + 2] == "reselect", message)
            say("FRAMES frames=%(frames)d none=%(none)d reselect=%(reselect)d bad=%(bad)d" % counts)
            i += 4
        elif step == "inputs_until":
            message = bytes.fromhex(steps[i + 2])
            deadline = time.time() + 30
            answered = 0
            while not os.path.exists(steps[i + 1]) and time.time() < deadline:
                exchange(conn, "INPUT", message)
                answered += 1
                time.sleep(0.05)
            say("INPUTS %d" % answered)
            i += 3
        elif step == "inputs":
            message = bytes.fromhex(steps[i + 2])
            for _ in range(int(steps[i + 1])):
                exchange(conn, "INPUT", message)
            say("INPUTS %d" % int(steps[i + 1]))
            i += 3
        elif step == "frames_until":
            deadline = time.time() + float(steps[i + 2])
            counts = {"frames": 0, "none": 0, "reselect": 0, "bad": 0}
            message = b"" if steps[i + 4] == "-" else bytes.fromhex(steps[i + 4])
            while not os.path.exists(steps[i + 1]) and time.time() < deadline:
                take_frame(conn, counts, steps[i + 3] == "reselect", message)
                time.sleep(0.05)
            counts["timed_out"] = 0 if os.path.exists(steps[i + 1]) else 1
            say("FRAMES frames=%(frames)d none=%(none)d reselect=%(reselect)d bad=%(bad)d timed_out=%(timed_out)d" %
                counts)
            i += 5
        elif step == "until_frame":
            deadline = time.time() + float(steps[i + 1])
            line = "NOFRAME"
            reselects = 0
            while time.time() < deadline:
                body = exchange(conn, "GET_FRAME", b"")
                if len(body) >= FRAME_HEAD.size:
                    fields = FRAME_HEAD.unpack_from(body)
                    line = ("FRAME len=%d counter=%d width=%d height=%d bits=%d number=%d key=%d reserved=%d"
                            " reselects=%d" % ((len(body),) + fields + (reselects,)))
                    break
                if len(body) == 2:
                    exchange(conn, "GET_SCREEN_PARAM", b"\0")
                    exchange(conn, "SELECT_SCREEN", b"\0")
                    reselects += 1
                time.sleep(0.05)
            say(line)
            i += 2
        elif step == "wait":
            deadline = time.time() + 30
            while not os.path.exists(steps[i + 1]) and time.time() < deadline:
                time.sleep(0.02)
            say("GO")
            i += 2
        else:
            say("BADSTEP " + step)
            return


class CheckFailed(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise CheckFailed(what)


def connect(path):
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(path)
    except OSError as e:
        conn.close()
        raise CheckFailed("connect: %s" % e.strerror)
    return conn


def ask(conn, name, payload=b""):
    """The reply payload to one request, failing the check when the reply
    names another command or the agent closes."""
    conn.sendall(header(name, len(payload)) + payload)
    head = recv_exact(conn, HEADER.size)
    expect(head is not None, "%s: connection closed" % name)
    _, direction, command, length, _ = HEADER.unpack(head)
    command, _ = text(command)
    expect(direction == 1 and command == name, "%s: reply %r direction %d" % (name, command, direction))
    body = recv_exact(conn, length) if length else b""
    expect(body is not None, "%s: connection closed in the payload" % name)
    return body


def closed_by_agent(conn):
    """Whether the agent ends the stream (within the packet time-out)."""
    conn.settimeout(60)
    try:
        return conn.recv(1) == b""
    except ConnectionError:
        return True
    except socket.timeout:
        return False


def mouse_message(kind, x, y):
    return struct.pack("<IB3x", 8, 0x03) + struct.pack("<BxbxHH", kind, 0, x, y)


def text_message(count, chars):
    """A text message (0x1F): u32 n, then n UTF-16LE units, `chars` repeated."""
    units = (chars * (count // len(chars) + 1))[:count].encode("utf-16-le")
    body = struct.pack("<I", count) + units
    return struct.pack("<IB3x", len(body), 0x1F) + body


def key_message(code, flags):
    return struct.pack("<IB3x", 4, 0x04) + struct.pack("<BxH", code, flags)


class Rounds:
    def __init__(self, path, width, height):
        self.path, self.width, self.height = path, width, height

    def frame(self, conn, number):
        body = ask(conn, "GET_FRAME")
        expect(len(body) > FRAME_HEAD.size, "frame %d: %d bytes" % (number, len(body)))
        _, width, height, bits, got, key, reserved = FRAME_HEAD.unpack_from(body)
        expect((width, height, bits, got, reserved) == (self.width, self.height, 32, number, 0),
               "frame %d: %dx%d bits %d number %d" % (number, width, height, bits, got))
        expect(number != 0 or key == 1, "frame 0 is not a key frame")

    def select(self, conn):
        record = ask(conn, "GET_SCREEN_PARAM", b"\0")
        expect(len(record) == RECORD.size, "param: %d bytes" % len(record))
        expect(ask(conn, "SELECT_SCREEN", b"\0") == b"", "select: a payload")

    def enum_screen(self, conn):
        count = ask(conn, "ENUM_SCREEN")
        expect(count == b"\1", "enum: %s heads" % count.hex())

    def check_enum(self, conns):
        self.enum_screen(conns[0])

    def check_params(self, conns):
        _, _, left, top, right, bottom, bits = RECORD.unpack(ask(conns[0], "GET_SCREEN_PARAM", b"\0"))
        expect((left, top, right, bottom, bits) == (0, 0, self.width, self.height, 32),
               "head 0's record (%d, %d, %d, %d) bits %d" % (left, top, right, bottom, bits))
        _, _, left, top, right, bottom, _ = RECORD.unpack(ask(conns[0], "GET_SCREEN_PARAM", b"\7"))
        expect((left, top, right, bottom) == (0, 0, 0, 0), "record past the end")

    def check_frame_unselected(self, conns):
        expect(len(ask(conns[0], "GET_FRAME")) == 1, "frame before a selection")

    def check_frames(self, conns):
        self.select(conns[0])
        for number in range(3):
            self.frame(conns[0], number)

    def check_new_selection(self, conns):
        self.select(conns[0])
        self.frame(conns[0], 0)
        self.frame(conns[0], 1)
        self.select(conns[0])
        self.frame(conns[0], 0)

    def check_wrong_sizes(self, conns):
        conn = conns[0]
        for name, payload in (("SELECT_SCREEN", b"\0\0"), ("GET_SCREEN_PARAM", b"\0\0"), ("INPUT", b""),
                              ("NO_SUCH_COMMAND", b"\0")):
            conn.sendall(header(name, len(payload)) + payload)
        # Unanswered, so the next answer is the head count's; and the
        # refused selection changed nothing.
        self.enum_screen(conn)
        expect(len(ask(conn, "GET_FRAME")) == 1, "frame after a refused selection")

    def check_two_at_once(self, conns):
        first, second = conns
        self.select(first)
        self.select(second)
        for number in range(2):
            self.frame(first, number)
            self.frame(second, number)

    def check_input(self, conns):
        conn = conns[0]
        self.select(conn)
        for message in (mouse_message(1, 16384, 16384), mouse_message(2, 100, 100), mouse_message(3, 100, 100),
                        key_message(0x10, 0), key_message(0x10, 1)):
            expect(ask(conn, "INPUT", message) == b"", "input: a payload")

    def check_bad_magic(self, conns):
        conns[0].sendall(header("ENUM_SCREEN", 0, magic=0))
        expect(closed_by_agent(conns[0]), "bad magic: connection kept")

    def check_short_header(self, conns):
        conns[0].sendall(header("ENUM_SCREEN", 0)[:100])
        conns[0].shutdown(socket.SHUT_WR)
        expect(closed_by_agent(conns[0]), "short header: connection kept")

    def check_stalled(self, conns):
        stalled, other = conns
        stalled.sendall(header("ENUM_SCREEN", 0)[:10])
        self.enum_screen(other)
        self.select(other)
        self.frame(other, 0)

    def check_hand_over(self, conns):
        # Each connection asks as the one before it closes: the agent ends
        # one connection while it starts serving the next. The close comes
        # a little later each time (up to a few display round trips), so
        # the two meet at every stage of the start.
        self.enum_screen(conns[0])
        for step in range(16):
            conns.append(connect(self.path))
            conns[-1].sendall(header("ENUM_SCREEN", 0))
            time.sleep(step * 0.00025)
            conns[-2].close()
            head = recv_exact(conns[-1], HEADER.size)
            expect(head is not None, "hand-over: connection closed")
            expect(HEADER.unpack(head)[3] == 1 and recv_exact(conns[-1], 1) == b"\1", "hand-over: not one head")

    CHECKS = (("enum", check_enum, 1), ("params", check_params, 1), ("unselected", check_frame_unselected, 1),
              ("frames", check_frames, 1), ("new-selection", check_new_selection, 1),
              ("wrong-sizes", check_wrong_sizes, 1), ("two-at-once", check_two_at_once, 2),
              ("input", check_input, 1), ("bad-magic", check_bad_magic, 1),
              ("short-header", check_short_header, 1), ("stalled", check_stalled, 2),
              ("hand-over", check_hand_over, 1))

    def run(self, rounds):
        for r in range(1, rounds + 1):
            for name, check, count in self.CHECKS:
                conns = []
                try:
                    for _ in range(count):
                        conns.append(connect(self.path))
                    check(self, conns)
                except (CheckFailed, EOFError, OSError) as e:
                    say("ROUND %d FAILED %s: %s" % (r, name, e))
                    return r - 1
                finally:
                    for conn in conns:
                        conn.close()
            say("ROUND %d ok" % r)
        return rounds


def serve(path, steps):
    """One connection taking `steps`, closed at the end."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(path)
    except OSError as e:
        say("REFUSED %s" % e.strerror)
        conn.close()
        return
    say("CONNECTED")
    try:
        run(conn, steps)
    except (EOFError, ConnectionError):
        say("CLOSED")
    conn.close()


def many(path, count, at_once, steps):
    """serve() on `count` connections, `at_once` of them open together; the
    transcripts counted."""
    counts = {}
    lock = threading.Lock()
    slots = threading.Semaphore(at_once)

    def one():
        transcript.lines = []
        try:
            serve(path, steps)
        finally:
            with lock:
                key = " | ".join(transcript.lines)
                counts[key] = counts.get(key, 0) + 1
            slots.release()

    threads = []
    for _ in range(count):
        slots.acquire()
        threads.append(threading.Thread(target=one))
        threads[-1].start()
    for thread in threads:
        thread.join()
    for key in sorted(counts):
        say("MANY %d %s" % (counts[key], key))

def enums(path, count):
    heads = set()
    for answered in range(count):
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            conn.connect(path)
            body = exchange(conn, "ENUM_SCREEN", b"", wait=SERVICE_WAIT_S)
        except OSError as e:
            return "ENUMS %d failed=%s" % (answered, e.strerror or "closed")
        except EOFError:
            return "ENUMS %d failed=closed" % answered
        finally:
            conn.close()
        if body is None or len(body) != 1:
            return "ENUMS %d failed=%s" % (answered, "no answer" if body is None else "%d bytes" % len(body))
        heads.add(body[0])
    return "ENUMS %d heads=%s" % (count, ",".join(str(n) for n in sorted(heads)))


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "enums":
        say(enums(sys.argv[1], int(sys.argv[3])))
        return
    if len(sys.argv) == 6 and sys.argv[2] == "rounds":
        passed = Rounds(sys.argv[1], int(sys.argv[4]), int(sys.argv[5])).run(int(sys.argv[3]))
        say("ROUNDS %d" % passed)
        return
    if len(sys.argv) >= 5 and sys.argv[2] == "many":
        many(sys.argv[1], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5:])
    else:
        serve(sys.argv[1], sys.argv[2:])
    say("DONE")


if __name__ == "__main__":
    main()
