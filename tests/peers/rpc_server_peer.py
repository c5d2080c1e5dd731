"""A stand-in of the service's JSON RPC server, for the client tests.

Speaks the JSON RPC wire: every message is an HTTP/1.1 message whose content
is a URL-encoded JSON envelope {"type", "channel", "body"}; requests arrive
with the request framing, replies, the greeting and events leave with the
response framing ("HTTP/1.1 200 OK", "Cache-Control: no-cache",
"Content-Type: text/json", "Content-Length").

Listens on 127.0.0.1 on a request port and an event port (free ports) and
prints "PORTS <request> <event>". Every request received is printed as
"REQ <type> <channel> <body on one line>".

Request port:
- directory (type 0, channel -1): one service "VPNClientRpcService" on
  channel 0 with Login 1, Logout 2, GetGrps 3, GetGrpMbrs 4, Push 5, Drop 6,
  Drip 7;
- Login answers {"result_code": 0, "echo": <parameters>};
- Push scripts the newest event connection by "parameters"."mode":
  "one" one event; "two" two events in one segment; "junk" a message that is
  not an envelope, then an event; "stray" an event with an unknown cookie,
  then an event; "exit" an event with cookie -1 (the server is leaving);
  "close" the event connection is closed; "event" one event with the id
  "parameters"."id" and the parameters "parameters"."body". The other
  events carry id 101 and "parameters"."seq".
- Drop closes the connection without a reply; Drip sends a reply head and
  then nothing (the connection stays open).
- subscriptions (type 2): "action" 0 answers {"cookie": 7, 8, ...}, "action"
  1 answers null.

Event port: each connection is greeted with the key "peer-key-<n>" (n from
1), unless started with --no-greeting.

--hold-login-ms N: Login is answered N ms after it arrived (a VPN logon that
takes its time); "LOGIN-HELD <N>" is printed when the answer goes.
"""
import json
import socket
import sys
import threading
import time
import urllib.parse

import http_script_server  # its HTTP message reader; the module only serves under __main__
from peer_io import listen_tcp

RESPONSE_HEAD = "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/json\r\n"
FUNCS = [("Login", 1), ("Logout", 2), ("GetGrps", 3), ("GetGrpMbrs", 4), ("Push", 5), ("Drop", 6), ("Drip", 7)]

lock = threading.Lock()
state = {"events": [], "next_cookie": 7, "cookie": 0, "keys": 0, "seq": 0}
greet = "--no-greeting" not in sys.argv
hold_login_ms = int(sys.argv[sys.argv.index("--hold-login-ms") + 1]) if "--hold-login-ms" in sys.argv else 0


def styled(value):
    return json.dumps(value, indent=3, sort_keys=True, separators=(",", " : ")) + "\n"


def http_message(envelope):
    body = urllib.parse.quote(styled(envelope), safe="").encode()
    return (RESPONSE_HEAD + "Content-Length: %d\r\n\r\n" % len(body)).encode() + body


def reply(type_, channel, body_text):
    return http_message({"type": type_, "channel": channel, "body": body_text})


def read_request(conn, pending):
    """Answers (envelope dict, rest of the bytes) or None when the peer closed."""
    got = http_script_server.read_request(conn, pending)
    if got is None:
        return None
    _head, body, rest = got
    return json.loads(urllib.parse.unquote_plus(body.decode())), rest


def event_body(cookie, seq, event_id=101, parameters=None):
    with lock:
        key = "peer-key-%d" % state["keys"]
    if parameters is None:
        parameters = {"seq": seq}
    return styled({"action": 2, "cookie": cookie, "id": event_id, "key": key, "parameters": parameters})


def next_seq():
    with lock:
        state["seq"] += 1
        return state["seq"]


def push(mode, params):
    with lock:
        conn = state["events"][-1] if state["events"] else None
        cookie = state["cookie"]
    if conn is None:
        return
    if mode == "one":
        conn.sendall(reply(1, -1, event_body(cookie, next_seq())))
    elif mode == "two":
        conn.sendall(reply(1, -1, event_body(cookie, next_seq())) + reply(1, -1, event_body(cookie, next_seq())))
    elif mode == "junk":
        junk = urllib.parse.quote("this is not json", safe="").encode()
        conn.sendall((RESPONSE_HEAD + "Content-Length: %d\r\n\r\n" % len(junk)).encode() + junk)
        conn.sendall(reply(1, -1, event_body(cookie, next_seq())))
    elif mode == "stray":
        conn.sendall(reply(1, -1, event_body(999, next_seq())) + reply(1, -1, event_body(cookie, next_seq())))
    elif mode == "exit":
        conn.sendall(reply(1, -1, event_body(-1, next_seq())))
    elif mode == "event":
        conn.sendall(reply(1, -1, event_body(cookie, 0, params.get("id", 101), params.get("body"))))
    elif mode == "close":
        with lock:
            state["events"].remove(conn)
        conn.shutdown(socket.SHUT_RDWR)
        conn.close()


def serve_requests(conn):
    pending = b""
    with conn:
        while True:
            got = read_request(conn, pending)
            if got is None:
                return
            envelope, pending = got
            type_, channel, text = envelope.get("type", 0), envelope.get("channel", 0), envelope.get("body", "")
            body = json.loads(text) if text else None
            print("REQ %d %d %s" % (type_, channel, json.dumps(body, sort_keys=True)), flush=True)
            if type_ == 0 and channel == -1:
                funcs = [{"id": i, "name": n} for n, i in FUNCS]
                directory = {"action": "serviceinfo", "services": [{"funcs": funcs, "id": 0, "name": "VPNClientRpcService"}]}
                conn.sendall(reply(1, -1, styled(directory)))
            elif type_ == 0:
                action = body.get("action") if body else None
                params = body.get("parameters") if body else None
                if action == 6:
                    return
                if action == 7:
                    conn.sendall((RESPONSE_HEAD + "Content-Length: 100\r\n\r\n").encode())
                    continue
                if action == 5:
                    push(params.get("mode", "one"), params)
                if action == 1 and hold_login_ms > 0:
                    time.sleep(hold_login_ms / 1000.0)
                    print("LOGIN-HELD %d" % hold_login_ms, flush=True)
                conn.sendall(reply(1, channel, styled({"result_code": 0, "echo": params})))
            elif type_ == 2:
                if body.get("action") == 0:
                    with lock:
                        cookie = state["next_cookie"]
                        state["next_cookie"] += 1
                        state["cookie"] = cookie
                    conn.sendall(reply(1, channel, styled({"cookie": cookie})))
                else:
                    conn.sendall(reply(1, channel, "null\n"))


def serve_event(conn):
    with lock:
        state["keys"] += 1
        key = "peer-key-%d" % state["keys"]
        state["events"].append(conn)
    if greet:
        conn.sendall(reply(1, -1, key))
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def accept_loop(srv, target):
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=target, args=(conn,), daemon=True).start()


def main():
    requests, events = listen_tcp(backlog=16), listen_tcp(backlog=16)
    threading.Thread(target=accept_loop, args=(events, serve_event), daemon=True).start()
    print("PORTS", requests.getsockname()[1], events.getsockname()[1], flush=True)
    accept_loop(requests, serve_requests)


if __name__ == "__main__":
    main()
