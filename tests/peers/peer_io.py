"""Small helpers the stand-ins share: printing lines for the test to read,
exact reads, reads to the end, echoing, reading an HTTP head and opening a
loopback listener.

Standard library only, and nothing here knows a message of the system: each
stand-in still speaks its peer's protocol as the wire tables describe it.
Imported by the stand-ins beside it (Python puts a script's own folder first
on its import path).
"""
import socket
import ssl
import sys
import threading
import time

_say_lock = threading.Lock()


def say(line):
    """Prints `line` and a line feed on standard output and flushes it; lines
    of several threads never interleave."""
    with _say_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def recv_exact(sock, n):
    """Exactly `n` bytes from `sock`, or None when the other end finishes the
    stream first (the bytes read until then are dropped)."""
    data = bytearray()
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return bytes(data)


def recv_exact_or_raise(sock, n, what="stream ended"):
    """recv_exact, raising EOFError(what) where it would answer None."""
    data = recv_exact(sock, n)
    if data is None:
        raise EOFError(what)
    return data


def recv_until_eof(sock, bufsize=65536):
    """Every byte `sock` delivers until the other end finishes the stream."""
    data = bytearray()
    while True:
        piece = sock.recv(bufsize)
        if not piece:
            return bytes(data)
        data += piece


def echo_until_eof(sock, bufsize=65536):
    """Sends back every byte `sock` delivers until the other end finishes the
    stream."""
    while True:
        piece = sock.recv(bufsize)
        if not piece:
            return
        sock.sendall(piece)


def recv_http_head(sock, pending=b"", bufsize=65536):
    """Reads until the empty line that ends an HTTP head, starting with the
    bytes already read in `pending`. Answers (head, rest): the head up to and
    including its empty line, and the bytes read after it. When the other end
    finishes the stream first, answers (None, everything read)."""
    data = pending
    while b"\r\n\r\n" not in data:
        piece = sock.recv(bufsize)
        if not piece:
            return None, data
        data += piece
    end = data.index(b"\r\n\r\n") + 4
    return data[:end], data[end:]


def listen_tcp(port=0, backlog=1, host="127.0.0.1"):
    """A listening TCP socket on host:port (port 0: one the system picks),
    with SO_REUSEADDR so that a fixed port is free again at once."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(backlog)
    return listener


class Conn:
    """One connection shared by a reading thread and writing threads.

    TLS objects must not be read and written at once from two threads, so
    every operation holds one lock; a read waits in short slices so that a
    writer is never held back for long.
    """

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def recv(self, n):
        while True:
            with self.lock:
                self.sock.settimeout(0.01)
                try:
                    return self.sock.recv(n)
                except (socket.timeout, ssl.SSLWantReadError):
                    pass
                finally:
                    self.sock.settimeout(60)
            time.sleep(0.0005)

    def sendall(self, data):
        with self.lock:
            self.sock.sendall(data)

    def close(self):
        self.sock.close()
