"""A local client that sends one request on each of its connections and closes
at once, never reading an answer: a caller gone before the server looks at
it.

Usage: send_and_close.py PORT REQUEST_HEX [COUNT [PARALLEL [PIECE GAP_MS [LAST]]]]

Opens COUNT (1) connections to 127.0.0.1:PORT, PARALLEL (1) at a time, each
on a socket with TCP_NODELAY. On each it sends the bytes REQUEST_HEX spells,
in pieces of PIECE bytes GAP_MS apart when PIECE is given (else in one
write); with LAST, the final LAST bytes are kept back: it prints
"READY <local port>" and waits for SIGUSR1 before it sends them back to back.
It then shuts its sending side (FIN), and as soon as the server's kernel has
acknowledged that (the socket is in FIN_WAIT2) closes it: the kernel keeps
the closed end as a time-wait entry that no process holds. It prints
"CLOSED <local port>"; after the last connection "DONE <count>". A
connection that fails prints "FAILED <reason>".
Standard library only, 127.0.0.1 only.
"""
import signal
import socket
import sys
import threading
import time

from peer_io import say


TCP_FIN_WAIT2 = 5


def close_after_fin(s):
    """Shuts the sending side and closes once the FIN is acknowledged (or
    after 10 s). Closed in FIN_WAIT2 the socket turns into a time-wait entry
    at once; closed earlier it may linger as an orphan of its owner's."""
    try:
        s.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + 10
        while s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] != TCP_FIN_WAIT2:
            if time.monotonic() > deadline:
                break
            time.sleep(0.001)
    except OSError:
        pass
    s.close()


def one(port, request, piece, gap_ms, last):
    try:
        s = socket.create_connection(("127.0.0.1", port))
    except OSError as e:
        say("FAILED %s" % e)
        return
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    local = s.getsockname()[1]
    body, tail = (request[:-last], request[-last:]) if last else (request, b"")
    try:
        if piece:
            for i in range(0, len(body), piece):
                s.sendall(body[i:i + piece])
                time.sleep(gap_ms / 1000.0)
        else:
            s.sendall(body)
        if last:
            say("READY %d" % local)
            signal.sigwait([signal.SIGUSR1])
            s.sendall(tail)
    except OSError as e:
        say("FAILED %s" % e)
    close_after_fin(s)
    say("CLOSED %d" % local)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        sys.exit(2)
    port = int(sys.argv[1])
    request = bytes.fromhex(sys.argv[2])
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    parallel = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    piece = int(sys.argv[5]) if len(sys.argv) > 5 else 0
    gap_ms = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    last = int(sys.argv[7]) if len(sys.argv) > 7 else 0
    # SIGUSR1 is waited for, never delivered to a handler (every thread).
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
    left = [count]
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            one(port, request, piece, gap_ms, last)

    threads = [threading.Thread(target=worker) for _ in range(max(1, parallel))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    say("DONE %d" % count)


if __name__ == "__main__":
    main()
