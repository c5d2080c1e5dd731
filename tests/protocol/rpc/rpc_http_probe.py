"""A client of the JSON RPC server's two ports, written from the wire format.

Requests are HTTP/1.1 POSTs whose content is the URL-encoded JSON envelope;
replies, the greeting and events are HTTP/1.1 responses with the same kind of
content. Every reply is printed as "REPLY <status> <content as a JSON string>".

  http PORT ENVELOPE...       one http.client connection, one POST per envelope;
                              "LOCAL <port>" before each reply shows the connection
  pipelined PORT ENVELOPE...  all requests written in one segment, then the replies
  raw PORT HEX N [close]      the bytes as given, then up to N replies; with "close"
                              then waits for the server to close ("CLOSED")
  greeting EVT                "KEY <key>" from the event port's greeting, then closes
  events REQ EVT N            "KEY <key>" from the greeting, subscribes that key on
                              channel 0 ("COOKIE <n>"), "READY", then "EVENT <body>"
                              for N pushed events, then unsubscribes ("REMOVED <body>")
  flood PORT ENVELOPE MIB GO  writes the request over and over (MIB MiB in all) and
                              reads nothing; when everything is written, or nothing
                              more could be written for 10 s, prints "SENT <requests>
                              ALL|STALLED"; once the file GO exists, reads the replies
                              to every whole request sent ("REPLIES <n>")
"""
import http.client
import json
import os
import select
import socket
import sys
import time
import urllib.parse

TIMEOUT = 10


def encode(envelope_text):
    return urllib.parse.quote(envelope_text, safe="")


def decode(content):
    return urllib.parse.unquote_plus(content.decode())


def request_bytes(envelope_text):
    body = encode(envelope_text).encode()
    head = ("POST /rpccall HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n" % len(body))
    return head.encode() + body


class Reader:
    """Splits HTTP responses (Content-Length framed) out of a socket."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""
        self.closed = False

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
        self.pending += data
        return bool(data)

    def next(self):
        """(status, content) or None when the connection closed first."""
        while b"\r\n\r\n" not in self.pending:
            if not self.fill():
                return None
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        self.pending = rest
        while len(self.pending) < length:
            if not self.fill():
                return None
        content, self.pending = self.pending[:length], self.pending[length:]
        return status, content


def print_reply(status, content):
    print("REPLY", status, json.dumps(decode(content)), flush=True)


def mode_http(port, envelopes):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    for text in envelopes:
        conn.request("POST", "/rpccall", body=encode(text),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        print("LOCAL", conn.sock.getsockname()[1], flush=True)
        resp = conn.getresponse()
        print_reply(resp.status, resp.read())
    conn.close()


def mode_pipelined(port, envelopes):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.sendall(b"".join(request_bytes(t) for t in envelopes))
    reader = Reader(sock)
    for _ in envelopes:
        got = reader.next()
        if got is None:
            break
        print_reply(*got)
    sock.close()


def mode_raw(port, hex_bytes, count, wait_close):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.sendall(bytes.fromhex(hex_bytes))
    reader = Reader(sock)
    try:
        for _ in range(count):
            got = reader.next()
            if got is None:
                break
            print_reply(*got)
        while wait_close and not reader.closed:
            reader.fill()
    except socket.timeout:
        pass
    if reader.closed:
        print("CLOSED", flush=True)
    sock.close()


def mode_greeting(evt_port):
    events = socket.create_connection(("127.0.0.1", evt_port), timeout=TIMEOUT)
    greeting = json.loads(decode(Reader(events).next()[1]))
    print("KEY", greeting["body"], flush=True)
    events.close()


def call(conn, envelope):
    text = json.dumps(envelope)
    conn.request("POST", "/rpccall", body=encode(text),
                 headers={"Content-Type": "application/x-www-form-urlencoded"})
    reply = json.loads(decode(conn.getresponse().read()))
    return reply["body"]


def mode_events(req_port, evt_port, count):
    events = socket.create_connection(("127.0.0.1", evt_port), timeout=TIMEOUT)
    reader = Reader(events)
    greeting = json.loads(decode(reader.next()[1]))
    key = greeting["body"]
    print("KEY", key, flush=True)
    conn = http.client.HTTPConnection("127.0.0.1", req_port, timeout=TIMEOUT)
    answer = call(conn, {"type": 2, "channel": 0, "body": json.dumps({"action": 0, "key": key})})
    cookie = json.loads(answer)["cookie"]
    print("COOKIE", cookie, flush=True)
    print("READY", flush=True)
    events.settimeout(None)  # events may be far apart; the test ends the probe
    for _ in range(count):
        got = reader.next()
        if got is None:
            break
        print("EVENT", json.dumps(json.loads(decode(got[1]))["body"]), flush=True)
    answer = call(conn, {"type": 2, "channel": 0, "body": json.dumps({"action": 1, "key": key, "cookie": cookie})})
    print("REMOVED", json.dumps(answer), flush=True)
    conn.close()
    events.close()


def mode_flood(port, envelope_text, mib, go_file):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    one = request_bytes(envelope_text)
    total = mib * 1024 * 1024 // len(one) * len(one)
    block = one * max(1, 65536 // len(one))
    sent = 0
    state = "ALL"
    sock.setblocking(False)
    while sent < total:
        _, writable, _ = select.select([], [sock], [], 10)
        if not writable:
            state = "STALLED"
            break
        start = sent % len(one)
        try:
            sent += sock.send(block[start:start + total - sent])
        except BlockingIOError:
            pass
    requests = sent // len(one)
    print("SENT", requests, state, flush=True)

    deadline = time.monotonic() + 120
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    sock.setblocking(True)
    sock.settimeout(30)
    # Every reply answers the same request, so all have the length of the
    # first: count bytes instead of parsing each.
    pending = b""
    received = one_reply = 0
    try:
        while b"\r\n\r\n" not in pending:
            data = sock.recv(65536)
            if not data:
                break
            pending += data
        head, _, _ = pending.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        one_reply = len(head) + 4 + length
        received = len(pending)
        while received < requests * one_reply:
            data = sock.recv(1 << 20)
            if not data:
                break
            received += len(data)
    except socket.timeout:
        pass
    print("REPLIES", received // one_reply if one_reply else 0, flush=True)
    sock.close()


def main():
    mode = sys.argv[1]
    if mode == "http":
        mode_http(int(sys.argv[2]), sys.argv[3:])
    elif mode == "pipelined":
        mode_pipelined(int(sys.argv[2]), sys.argv[3:])
    elif mode == "raw":
        mode_raw(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5:] == ["close"])
    elif mode == "greeting":
        mode_greeting(int(sys.argv[2]))
    elif mode == "events":
        mode_events(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "flood":
        mode_flood(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
