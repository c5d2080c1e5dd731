"""A TCP echo server on 127.0.0.1 for the blocking stream tests.

Prints "PORT <n>" once listening (port 0 = any free port, or argv[1]), then
echoes every byte of every connection back until the client closes.
"""
import sys
import threading

from peer_io import echo_until_eof, listen_tcp


def serve(conn):
    with conn:
        echo_until_eof(conn)


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    srv = listen_tcp(port, backlog=16)
    print("PORT", srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
