"""Captures HTTP/1.1 messages exactly as they travel on the wire.

Modes (standard library only, 127.0.0.1 only):

  fetch PORT REQUEST_FILE OUT_FILE
      Sends the bytes of REQUEST_FILE to 127.0.0.1:PORT, reads until the server
      closes the connection, writes every received byte to OUT_FILE and prints
      "DONE".

  record PORT OUT_FILE
      Listens on 127.0.0.1:PORT, prints "READY" once listening, accepts one
      connection, reads one request (Content-Length or chunked body), writes
      its raw bytes to OUT_FILE and answers "200 OK" with a two-byte body.

  chunked PORT
      An HTTP server printing "READY" that answers every GET with a chunked
      body: the path selects it. /many: 3000 chunks of 1 to 9 bytes, one of
      them with a chunk extension; /big: a few chunks of 100000 bytes.
      The body is generated from a fixed seed so the client can compare.

  python-request PORT METHOD PATH BODY_FILE CHUNKED
      Sends one request with http.client (CHUNKED "1": chunked transfer
      coding for the body) and prints the answer's status.
"""
import http.client
import http.server
import random
import socket
import sys

from peer_io import listen_tcp, recv_http_head, recv_until_eof


def fetch(port, request_file, out_file):
    with open(request_file, "rb") as f:
        request = f.read()
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(request)
    data = recv_until_eof(s)
    s.close()
    with open(out_file, "wb") as f:
        f.write(data)
    print("DONE", flush=True)


def read_request(conn):
    head, body = recv_http_head(conn)
    if head is None:
        return body  # cut short: what came
    head = head[:-4]
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    if fields.get(b"transfer-encoding", b"").lower() == b"chunked":
        while not (body.endswith(b"\r\n0\r\n\r\n") or body == b"0\r\n\r\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    else:
        want = int(fields.get(b"content-length", b"0"))
        while len(body) < want:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
    return head + b"\r\n\r\n" + body


def record(port, out_file):
    srv = listen_tcp(port)
    srv.settimeout(30)
    print("READY", flush=True)
    conn, _ = srv.accept()
    conn.settimeout(20)
    raw = read_request(conn)
    with open(out_file, "wb") as f:
        f.write(raw)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
    conn.close()
    print("DONE", flush=True)


def chunk_plan(path):
    rng = random.Random(7)
    if path == "/big":
        return [bytes(rng.randrange(256) for _ in range(100000)) for _ in range(3)]
    return [bytes(rng.randrange(32, 127) for _ in range(rng.randrange(1, 10))) for _ in range(3000)]


class ChunkedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        chunks = chunk_plan(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        out = []
        for i, c in enumerate(chunks):
            ext = ";name=value" if i == 1 else ""
            out.append(b"%x%s\r\n%s\r\n" % (len(c), ext.encode(), c))
        out.append(b"0\r\n\r\n")
        self.wfile.write(b"".join(out))
        self.close_connection = True

    def log_message(self, *args):
        pass


def chunked(port):
    srv = http.server.HTTPServer(("127.0.0.1", port), ChunkedHandler)
    print("READY", flush=True)
    srv.serve_forever()


def python_request(port, method, path, body_file, use_chunked):
    with open(body_file, "rb") as f:
        body = f.read()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    if use_chunked == "1":
        conn.request(method, path, body=iter([body[: len(body) // 2], body[len(body) // 2:]]),
                     headers={"X-Test": "py"}, encode_chunked=True)
    else:
        conn.request(method, path, body=body, headers={"X-Test": "py"})
    print("STATUS", conn.getresponse().status, flush=True)


def main():
    mode = sys.argv[1]
    if mode == "fetch":
        fetch(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "record":
        record(int(sys.argv[2]), sys.argv[3])
    elif mode == "chunked":
        chunked(int(sys.argv[2]))
    elif mode == "python-request":
        python_request(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])


if __name__ == "__main__":
    main()
