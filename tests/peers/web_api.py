"""A stand-in of the maker's web API: HTTPS on 127.0.0.1, XML answers.

Usage: web_api.py --cert CERT --key KEY [--script FILE] [--fastcode CODE]

Speaks HTTP/1.1 over TLS (the certificate and key are made by the test with
its own CA). Prints "PORT <n>" once listening. Standard library only.

What it speaks. Every call is a GET with its parameters in the query string
or a POST with them as an application/x-www-form-urlencoded body. Every
answer of a web-API call is an XML document

    <response><code>0</code><message>...</message>
      <datas><data name="key">value</data>...</datas></response>

where code 0 is success and any other number an error code of the web API.
The configuration download answers a <config> document instead, one child
element per module. The calls it knows (path, method, default answer):

    /remote/get-fastcode           GET   code 0; datas fastcode (--fastcode,
                                         default "k512345678": a "k" and nine
                                         digits, the form the real server
                                         hands out), password, dvapi,
                                         httpsserver, sysserviceid,
                                         lastmodifytime
    /dorvanel/config-download      GET   <config> with one child per module
    /dorvanel/remote-info.update   POST  code 0; datas time, configmodifiedtime
    /dorvanel/statuscode           POST  code 0
    /dorvanel/save-plugin          POST  code 0
    /vpn/remote                    GET   code 0; datas ip, mask, dhcp, mac,
                                         type, key, server, p2p_address,
                                         p2p_key (the host's VPN identity;
                                         mac and key in base64, the mac text
                                         "02:00:00:00:00:05" standing for
                                         02-00-05-00-00-00: its last four
                                         parts in reverse order)
    /vpn/grouplist                 GET   code 0; one group (networkid 1) with
                                         members 7 and 9

Any other path is answered 404 unless the script names it.

Recording. Every request is printed on one line as

    REQUEST <json>

with the keys: "n" (1, 2, ... in order of arrival), "request_line",
"method", "target" (as sent), "path", "query", "version", "headers" (a list
of [name, value] in order of arrival), "body" (text), "params" (the query of
a GET, else the body, decoded by urllib.parse.parse_qsl with blank values
kept and strict parsing: a list of [name, value] in wire order) and, when the
parameters cannot be decoded, "params_error". A TLS handshake that fails is
printed as "TLSFAIL <reason>".

Control interface: the script file. It is read again for every request, so
a test changes the answers by rewriting it (write a new file and rename it
over the old one). It holds one JSON object mapping a path (without query)
to an answer, or to a list of answers given out in turn (the last one
stays). An answer is an object with any of:

    "code"      text of <code> (default "0"); null leaves <code> out
    "message"   text of <message>; left out when absent
    "datas"     list of [name, value] for the <data> elements; a name of
                null gives a <data> without a name attribute
    "root"      name of the root element (default "response")
    "body"      the whole answer body, verbatim, in place of the XML
    "status"    HTTP status (default 200)
    "headers"   list of [name, value] added to the answer
    "redirect"  a target ("/path?query"): answers 302 with a Location of
                https://<host of the Host header>:<this port><target>
    "delay_ms"  wait this long before the first byte of the answer
    "groups"    the group list of /vpn/grouplist, written as
                <datas><data><item><column name=..>..</column>..</item>..
                </data></datas>: a list of items, each an ordered list of
                [column, value]; the value of "members" is itself a list of
                member items (each an ordered list of [column, value]).
                Columns go out in the order given; a column name of null
                gives a column without a name attribute

Answers carry Content-Length and no Connection header unless the script
adds one.
"""
import argparse
import base64
import http.server
import json
import os
import socketserver
import ssl
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape, quoteattr

from peer_io import say

LOCK = threading.Lock()
COUNTER = [0]


DEFAULTS = {
    "/remote/get-fastcode": {
        "code": "0", "message": "success",
        "datas": [["fastcode", "k512345678"], ["password", "7421"], ["dvapi", ""],
                  ["httpsserver", ""], ["sysserviceid", "svc-1"],
                  ["lastmodifytime", "1700000000"]],
    },
    "/dorvanel/config-download": {
        "body": "<config><remote><item>1</item></remote></config>",
    },
    "/dorvanel/remote-info.update": {
        "code": "0", "message": "success",
        "datas": [["time", "1700000001"], ["configmodifiedtime", "1700000002"]],
    },
    "/dorvanel/statuscode": {"code": "0", "message": "success"},
    "/dorvanel/save-plugin": {"code": "0", "message": "success"},
    "/vpn/remote": {
        "code": "0", "message": "success",
        "datas": [["ip", "172.0.0.6"], ["mask", "255.0.0.0"], ["dhcp", "172.0.0.1"],
                  ["mac", base64.b64encode(b"02:00:00:00:00:05").decode()], ["type", "1"],
                  ["key", base64.b64encode(b"session-key").decode()], ["server", "127.0.0.1:4443"],
                  ["p2p_address", "127.0.0.1:4118"], ["p2p_key", "p2p-key"]],
    },
    "/vpn/grouplist": {
        "code": "0", "message": "success",
        "groups": [
            [["networkid", "1"], ["type", "1"], ["name", "office"], ["memo", ""],
             ["server", "127.0.0.1:4443"], ["p2p_address", ""], ["p2p_key", ""],
             ["members", [
                 [["remoteid", "7"], ["type", "1"], ["name", "desk"], ["description", ""],
                  ["osname", "linux"], ["ip", "172.0.0.8"], ["isonline", "1"], ["isvpn", "1"]],
                 [["remoteid", "9"], ["type", "1"], ["name", "lab"], ["description", ""],
                  ["osname", "linux"], ["ip", "172.0.0.10"], ["isonline", "0"], ["isvpn", "1"]],
             ]]],
        ],
    },
}

TURNS = {}  # path -> how many answers of its script list were given out


def scripted_answer(script_path, path):
    script = {}
    if script_path and os.path.exists(script_path):
        with open(script_path, encoding="utf-8") as f:
            script = json.load(f)
    entry = script.get(path, DEFAULTS.get(path))
    if isinstance(entry, list):
        with LOCK:
            turn = TURNS.get(path, 0)
            TURNS[path] = turn + 1
        entry = entry[min(turn, len(entry) - 1)] if entry else None
    return entry


def xml_item(columns):
    parts = ["<item>"]
    for name, value in columns:
        attr = "" if name is None else " name=%s" % quoteattr(name)
        text = "".join(xml_item(m) for m in value) if isinstance(value, list) else escape(value)
        parts.append("<column%s>%s</column>" % (attr, text))
    parts.append("</item>")
    return "".join(parts)


def xml_document(answer):
    root = answer.get("root", "response")
    parts = ["<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<%s>" % root]
    code = answer.get("code", "0")
    if code is not None:
        parts.append("<code>%s</code>" % escape(code))
    if "message" in answer:
        parts.append("<message>%s</message>" % escape(answer["message"]))
    if "datas" in answer:
        parts.append("<datas>")
        for name, value in answer["datas"]:
            attr = "" if name is None else " name=%s" % quoteattr(name)
            parts.append("<data%s>%s</data>" % (attr, escape(value)))
        parts.append("</datas>")
    if "groups" in answer:
        parts.append("<datas><data>%s</data></datas>" % "".join(xml_item(i) for i in answer["groups"]))
    parts.append("</%s>" % root)
    return "".join(parts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()

    def serve(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        text = body.decode("utf-8", "replace")
        record = {
            "request_line": self.requestline,
            "method": self.command,
            "target": self.path,
            "path": path,
            "query": query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": text,
        }
        try:
            source = query if self.command == "GET" else body.decode("utf-8")
            record["params"] = [list(p) for p in urllib.parse.parse_qsl(
                source, keep_blank_values=True, strict_parsing=True,
                encoding="utf-8", errors="strict")]
        except (ValueError, UnicodeDecodeError) as e:
            record["params"] = []
            record["params_error"] = str(e)
        with LOCK:
            COUNTER[0] += 1
            record["n"] = COUNTER[0]
        say("REQUEST " + json.dumps(record))

        answer = scripted_answer(self.server.script, path)
        if answer is None:
            self.send(404, b"not found", [])
            return
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        headers = [tuple(h) for h in answer.get("headers", [])]
        if "redirect" in answer:
            host = self.headers.get("Host", "127.0.0.1").partition(":")[0]
            location = "https://%s:%d%s" % (host, self.server.server_address[1], answer["redirect"])
            self.send(302, b"moved", headers + [("Location", location)])
            return
        payload = answer["body"] if "body" in answer else xml_document(answer)
        self.send(answer.get("status", 200), payload.encode("utf-8"), headers)

    def send(self, status, payload, headers):
        self.send_response_only(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(payload)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

    def __init__(self, context, script):
        self.context = context
        self.script = script
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so that a client
        # that stalls in it holds up nobody else.
        request.settimeout(30)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            say("TLSFAIL " + str(e).replace("\n", " "))
            return
        try:
            Handler(tls, client_address, self)
        except OSError:
            pass
        finally:
            tls.close()

    def shutdown_request(self, request):
        try:
            request.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script")
    parser.add_argument("--fastcode")
    args = parser.parse_args()
    if args.fastcode is not None:
        DEFAULTS["/remote/get-fastcode"]["datas"][0][1] = args.fastcode
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server = Server(context, args.script)
    say("PORT %d" % server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
