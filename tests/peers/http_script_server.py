"""A scripted HTTP/1.1 server on 127.0.0.1 for the HTTP client engine tests.

It speaks plain HTTP/1.1 over raw sockets so that a test can choose framing
and connection handling that ordinary servers do not produce. Prints
"PORT <n>" once listening. Every connection gets a number (1, 2, ...); every
request is recorded on standard output as

    REQ <connection> <hex of the whole request: head and body>

and the connection stays open for further requests unless the path says
otherwise. The path selects the answer:

  /ok                 200, "Connection: keep-alive", Content-Length, body "ok <connection>"
  /close              200 with Content-Length, no Connection header
  /conn/<word>        200 keep-alive body "conn", the Connection header's value is <word>
  /redirect/<n>       302 to /redirect/<n-1> on this server (/redirect/0 answers /ok);
                      the Location carries "?from=<n>" so the data travels after "?"
  /redirect-loop      302 to itself, for ever
  /no-location        302 without Location
  /status/<code>      that status, Content-Length 0 (204 and 304 without any length)
  /no-length          200 without Content-Length or chunking, then close
  /chunked            keep-alive, chunked body "hello chunked" in three chunks
  /chunked-unended    like /chunked, but the CRLF that ends the message after
                      the last chunk never comes
  /nul                200 keep-alive, body "abc\\0def"
  /stall              reads the request and answers nothing (until the client goes)
  /stall-body         sends the head with Content-Length 100 and 10 bytes, then stalls
  /big                Content-Length of 17 MiB and that many bytes
  /idle-close         200 keep-alive, then closes the connection 200 ms later
                      and prints "CLOSED <connection>"
  /cookies            200 keep-alive with two Set-Cookie headers
  /upload             parses a multipart/form-data body with Python's email
                      parser and answers one line per part:
                      name|filename|content type|hex of the payload
  /secret             200 keep-alive, an XML answer holding a password element
  anything else       404 with Content-Length
"""
import email.parser
import email.policy
import threading
import time

from peer_io import listen_tcp, recv_http_head, say

counter_lock = threading.Lock()
counter = [0]


def read_request(conn, pending):
    """Answers (head bytes, body bytes, rest) or None when the peer closed."""
    head, rest = recv_http_head(conn, pending)
    if head is None:
        return None
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return head, rest[:length], rest[length:]


def answer(status, body=b"", headers=(), length=True):
    reasons = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 304: "Not Modified",
               404: "Not Found", 500: "Internal Server Error"}
    lines = ["HTTP/1.1 %d %s" % (status, reasons.get(status, "Status"))]
    lines += list(headers)
    if length:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def upload_report(head, body):
    content_type = ""
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-type":
            content_type = value.strip().decode()
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    lines = []
    for part in message.iter_parts():
        payload = part.get_payload(decode=True) or b""
        lines.append("%s|%s|%s|%s" % (part.get_param("name", header="content-disposition"),
                                      part.get_filename() or "", part.get("Content-Type", ""),
                                      payload.hex()))
    return ("\n".join(lines) + "\n").encode()


def serve(conn):
    with counter_lock:
        counter[0] += 1
        number = counter[0]
    pending = b""
    with conn:
        while True:
            got = read_request(conn, pending)
            if got is None:
                return
            head, body, pending = got
            say("REQ %d %s" % (number, (head + body).hex()))
            target = head.split(b"\r\n")[0].split(b" ")[1].decode()
            path = target.split("?")[0]
            keep = ["Connection: keep-alive"]
            if path == "/ok":
                conn.sendall(answer(200, b"ok %d" % number, keep))
            elif path == "/secret":
                conn.sendall(answer(200, b"<response><code>0</code><fastcodepwd>9999</fastcodepwd></response>", keep))
            elif path == "/close":
                conn.sendall(answer(200, b"closed"))
            elif path.startswith("/conn/"):
                conn.sendall(answer(200, b"conn", ["Connection: " + path[len("/conn/"):]]))
            elif path.startswith("/redirect/"):
                n = int(path[len("/redirect/"):])
                where = "/ok" if n == 0 else "/redirect/%d" % (n - 1)
                port = conn.getsockname()[1]
                location = "http://127.0.0.1:%d%s?from=%d" % (port, where, n)
                conn.sendall(answer(302, b"moved", keep + ["Location: " + location]))
            elif path == "/redirect-loop":
                port = conn.getsockname()[1]
                location = "http://127.0.0.1:%d/redirect-loop" % port
                conn.sendall(answer(302, b"again", keep + ["Location: " + location]))
            elif path == "/no-location":
                conn.sendall(answer(302, b"nowhere", keep))
            elif path.startswith("/status/"):
                code = int(path[len("/status/"):])
                conn.sendall(answer(code, b"", keep, length=code not in (204, 304)))
            elif path == "/no-length":
                conn.sendall(answer(200, b"until close", length=False))
                return
            elif path in ("/chunked", "/chunked-unended"):
                chunks = b"5\r\nhello\r\n1\r\n \r\n7\r\nchunked\r\n0\r\n"
                if path == "/chunked":
                    chunks += b"\r\n"
                conn.sendall(answer(200, b"", keep + ["Transfer-Encoding: chunked"], length=False) + chunks)
                if path == "/chunked-unended":
                    while conn.recv(65536):
                        pass
                    return
            elif path == "/nul":
                conn.sendall(answer(200, b"abc\0def", keep))
            elif path == "/stall":
                while conn.recv(65536):
                    pass
                return
            elif path == "/stall-body":
                conn.sendall(answer(200, b"", keep + ["Content-Length: 100"], length=False) + b"0123456789")
                while conn.recv(65536):
                    pass
                return
            elif path == "/big":
                size = 17 << 20
                conn.sendall(answer(200, b"", keep + ["Content-Length: %d" % size], length=False))
                block = b"x" * 65536
                try:
                    for _ in range(size // len(block)):
                        conn.sendall(block)
                except OSError:
                    pass
                return
            elif path == "/idle-close":
                conn.sendall(answer(200, b"idle %d" % number, keep))
                time.sleep(0.2)
                conn.close()
                say("CLOSED %d" % number)
                return
            elif path == "/cookies":
                conn.sendall(answer(200, b"cookies", keep + ["Set-Cookie: a=1; path=/; expires=Wed, 01 Jan 2031 00:00:00 GMT",
                                                             "Set-Cookie: b=2; Path=/; HttpOnly",
                                                             "Set-Cookie: a=3"]))
            elif path == "/upload":
                conn.sendall(answer(200, upload_report(head, body), keep))
            else:
                conn.sendall(answer(404, b"not found", keep))


def main():
    server = listen_tcp(backlog=16)
    say("PORT %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
