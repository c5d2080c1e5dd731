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
  raw NAME HEX    any request; prints "REPLY NAME len=<n>", or "NOREPLY NAME"
                  when nothing comes within a second
  wait FILE       waits (30 s at most) until FILE exists, then prints "GO"
First "CONNECTED" (or "REFUSED <error>"), last "DONE"; "CLOSED" when the
agent closes the connection.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_io import recv_exact, say  # noqa: E402
from tray_ipc_peer import HEADER, header, text  # noqa: E402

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
        elif step == "raw":
            name = steps[i + 1]
            body = exchange(conn, name, bytes.fromhex(steps[i + 2]), wait=1.0)
            say("NOREPLY %s" % name if body is None else "REPLY %s len=%d" % (name, len(body)))
            i += 3
        elif step == "wait":
            deadline = time.time() + 30
            while not os.path.exists(steps[i + 1]) and time.time() < deadline:
                time.sleep(0.02)
            say("GO")
            i += 2
        else:
            say("BADSTEP " + step)
            return


def main():
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        conn.connect(sys.argv[1])
    except OSError as e:
        say("REFUSED %s" % e.strerror)
        say("DONE")
        return
    say("CONNECTED")
    try:
        run(conn, sys.argv[2:])
    except (EOFError, ConnectionError):
        say("CLOSED")
    say("DONE")


if __name__ == "__main__":
    main()
