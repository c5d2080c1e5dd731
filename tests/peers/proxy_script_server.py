"""A scripted proxy on 127.0.0.1 for the blocking proxy stream tests.

Usage: proxy_script_server.py MODE...

Listens on one port per MODE and prints "PORT <mode> <n>" for each, then
"READY". Every handshake message it receives is printed as
"MSG <mode> <hex>"; once the tunnel is open it echoes every byte back, so the
client can prove the tunnel carries its data. A MODE selects the proxy's
behaviour on its port:

  socks5-none      answers the greeting with 05 00 (no authentication)
  socks5-auth      answers 05 02, accepts any user/password (01 00); the
                   CONNECT reply carries a domain-name bound address, sent
                   in two pieces
  socks5-badauth   answers 05 02, then refuses the credentials (01 01)
  socks5-refuse    answers 05 FF (no acceptable method) and then only reads
  socks5-fail      answers 05 00, then refuses the CONNECT (05 05 ...)
  socks4-ok        grants a SOCKS4 request (00 5A ...)
  socks4-refuse    refuses it (00 5B ...)
  http-split       answers CONNECT with "HTTP/1.1 200" and a head of about
                   3000 bytes sent in pieces, 50 ms apart
  http-lower       answers "http/1.0 200 ok" (lower case)
  http-407         answers "HTTP/1.1 407 Proxy Authentication Required"
  http-silent      reads the CONNECT request and never answers
"""
import sys
import threading
import time

from peer_io import echo_until_eof, listen_tcp, recv_exact_or_raise, recv_http_head, say


def socks5_greeting(conn, mode):
    head = recv_exact_or_raise(conn, 2)
    methods = recv_exact_or_raise(conn, head[1])
    say("MSG %s %s" % (mode, (head + methods).hex()))


def socks5_auth(conn, mode):
    version = recv_exact_or_raise(conn, 2)
    user = recv_exact_or_raise(conn, version[1])
    plen = recv_exact_or_raise(conn, 1)
    password = recv_exact_or_raise(conn, plen[0])
    say("MSG %s %s" % (mode, (version + user + plen + password).hex()))


def socks5_connect(conn, mode):
    head = recv_exact_or_raise(conn, 4)
    if head[3] == 1:
        rest = recv_exact_or_raise(conn, 6)
    elif head[3] == 3:
        n = recv_exact_or_raise(conn, 1)
        rest = n + recv_exact_or_raise(conn, n[0] + 2)
    else:
        rest = recv_exact_or_raise(conn, 18)
    say("MSG %s %s" % (mode, (head + rest).hex()))


def http_head(conn, mode):
    head, rest = recv_http_head(conn, bufsize=4096)
    if head is None:
        raise EOFError
    say("MSG %s %s" % (mode, (head + rest).hex()))


def drain(conn):
    while conn.recv(65536):
        pass


def serve(conn, mode):
    with conn:
        try:
            if mode.startswith("socks5"):
                socks5_greeting(conn, mode)
                if mode == "socks5-refuse":
                    conn.sendall(b"\x05\xff")
                    return drain(conn)
                if mode in ("socks5-auth", "socks5-badauth"):
                    conn.sendall(b"\x05\x02")
                    socks5_auth(conn, mode)
                    if mode == "socks5-badauth":
                        conn.sendall(b"\x01\x01")
                        return drain(conn)
                    conn.sendall(b"\x01\x00")
                else:
                    conn.sendall(b"\x05\x00")
                socks5_connect(conn, mode)
                if mode == "socks5-fail":
                    conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")
                    return drain(conn)
                if mode == "socks5-auth":
                    name = b"proxy.example"
                    conn.sendall(b"\x05\x00\x00\x03" + bytes([len(name)]) + name[:5])
                    time.sleep(0.05)
                    conn.sendall(name[5:] + b"\x04\x38")
                else:
                    conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38")
                return echo_until_eof(conn)
            if mode.startswith("socks4"):
                say("MSG %s %s" % (mode, recv_exact_or_raise(conn, 9).hex()))
                status = b"\x5a" if mode == "socks4-ok" else b"\x5b"
                conn.sendall(b"\x00" + status + b"\x00\x00\x00\x00\x00\x00")
                return echo_until_eof(conn) if mode == "socks4-ok" else drain(conn)
            http_head(conn, mode)
            if mode == "http-silent":
                return drain(conn)
            if mode == "http-407":
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n")
                return drain(conn)
            if mode == "http-lower":
                conn.sendall(b"http/1.0 200 ok\r\n\r\n")
                return echo_until_eof(conn)
            head = b"HTTP/1.1 200 Connection established\r\n"
            head += b"".join(b"X-Pad-%02d: %s\r\n" % (i, b"p" * 90) for i in range(30)) + b"\r\n"
            for i in range(0, len(head), 700):
                conn.sendall(head[i:i + 700])
                time.sleep(0.05)
            return echo_until_eof(conn)
        except (EOFError, OSError):
            return


def accept_loop(server, mode):
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


def main():
    loops = []
    for mode in sys.argv[1:]:
        server = listen_tcp(backlog=8)
        say("PORT %s %d" % (mode, server.getsockname()[1]))
        loops.append(threading.Thread(target=accept_loop, args=(server, mode), daemon=True))
    for loop in loops:
        loop.start()
    say("READY")
    for loop in loops:
        loop.join()


if __name__ == "__main__":
    main()
