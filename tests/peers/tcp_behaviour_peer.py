"""A TCP server with scripted connection behaviours, for the socket-stream tests.

Usage: tcp_behaviour_peer.py MODE [TARGET_PORT]

Listens on 127.0.0.1 on a free port, prints "PORT <n>" once listening, and
serves every accepted connection on a thread of its own in MODE (standard
library only, 127.0.0.1 only):

  echo       sends back every byte it receives until the client closes.
  halfclose  sends "bye", shuts its sending side down (FIN) and keeps reading
             until the client closes.
  reset      waits for the client's first byte, then closes with SO_LINGER 0,
             so the client sees a reset instead of an orderly close.
  slowread   reads 64 KiB every 5 ms; when the client closes it prints
             "READ <total bytes>".
  stall      accepts and never reads or writes; the connection stays open
             until the peer is stopped.
  trickle    relays the connection to 127.0.0.1:TARGET_PORT: what the client
             sends goes on at once, what the target answers comes back one
             byte every 50 ms (a slow server that never falls silent, over
             TLS too: the bytes are the target's own); prints "ACCEPTED
             <client port>" for each connection.
"""
import socket
import struct
import sys
import threading
import time

from peer_io import echo_until_eof, listen_tcp


def halfclose(conn):
    conn.sendall(b"bye")
    conn.shutdown(socket.SHUT_WR)
    while conn.recv(65536):
        pass


def reset(conn):
    conn.recv(1)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def slowread(conn):
    total = 0
    while True:
        data = conn.recv(65536)
        if not data:
            break
        total += len(data)
        time.sleep(0.005)
    print("READ %d" % total, flush=True)


def stall(conn):
    while True:
        time.sleep(3600)


def trickle(conn):
    print("ACCEPTED %d" % conn.getpeername()[1], flush=True)
    target = socket.create_connection(("127.0.0.1", int(sys.argv[2])))

    def upstream():
        try:
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                target.sendall(data)
        except OSError:
            pass
        finally:
            target.close()

    threading.Thread(target=upstream, daemon=True).start()
    while True:
        data = target.recv(65536)
        if not data:
            return
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.05)


MODES = {"echo": echo_until_eof, "halfclose": halfclose, "reset": reset, "slowread": slowread, "stall": stall,
         "trickle": trickle}


def serve(handler, conn):
    try:
        handler(conn)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    handler = MODES[sys.argv[1]]
    listener = listen_tcp(backlog=16)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(handler, conn), daemon=True).start()


if __name__ == "__main__":
    main()
