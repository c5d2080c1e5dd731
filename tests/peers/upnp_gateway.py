"""A UPnP Internet gateway stand-in on 127.0.0.1: SSDP answers, device
descriptions and SOAP control of WANIPConnection:1 / WANPPPConnection:1.

Usage: upnp_gateway.py VARIANT [--soap-status CODE] [--hold SECONDS]
                         [--host ADDRESS] [--answer-from ADDRESS]

Binds a UDP socket (the SSDP side) and a TCP listener (the HTTP side) on
ephemeral ports of 127.0.0.1 and prints "READY <udp port> <http port>".
With --host both bind all addresses and LOCATIONs name ADDRESS instead of
127.0.0.1; with --answer-from the SSDP answers leave from a socket bound to
ADDRESS (a host that is not the one searched, answering in its place).

SSDP: every datagram received is printed as "SEARCH <hex of its bytes>".
Unless VARIANT is "silent" it is answered by unicast to its sender with
"HTTP/1.1 200 OK" and a LOCATION of http://127.0.0.1:<http port>/<VARIANT>/
desc.xml. With VARIANT "decoy" a first answer names a media server's
description (no gateway in it), a second one the gateway of "relative".
With VARIANT "offlink" the LOCATION names the gateway of "relative" at
192.0.2.1, an address of no link of this host.

HTTP: GET /<variant>/desc.xml answers that variant's description:
  relative   URLBase ending in "/", controlURL "/ctl/IPConn"
  noslash    URLBase without "/" at the end, controlURL "ctl/IPConn"
  absolute   URLBase naming another port, controlURL an absolute
             http://127.0.0.1:<port>/abs/IPConn
  nobase     no URLBase, controlURL "/ctl/IPConn"
  ppp        a WANIPConnection:1 and after it a WANPPPConnection:1
             ("/ctl/PPPConn")
  ipother    a WANIPConnection:1 and after it a WANCommonInterfaceConfig:1
  case       element names in other letter cases, texts with white space
  noigd      a root device that is no InternetGatewayDevice:1
  nowan      a gateway whose device list holds no WANDevice:1
  noservice  a WANConnectionDevice:1 with no WAN connection service
  notxml     a body that is not XML
  huge       a body announced as 100 MB, sent until the client leaves
  deep       980 KB of nested elements inside "root" (no end tags)
  cututf8    '<?xml><r m="' and a UTF-8 lead byte whose character is cut off
  printer    a media server's description
The description is sent with Content-Length, except with --hold, where it is
sent in chunks.

Every POST is printed as "REQUEST <hex of the whole request>" and answered
with status CODE (default 200): 200 a SOAP response, any other code a SOAP
fault (whose description text contains "200 OK").

Without --hold the server closes each connection after its answer. With
--hold it keeps the connection open after answering, up to SECONDS, and
prints "CLOSED client" when the client closed it first, "CLOSED server" when
the hold ran out.
"""
import argparse
import socket
import threading
import time

# One HTTP request as raw bytes (Content-Length or chunked body).
from http_capture import read_request
from peer_io import say


IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
WAN = "urn:schemas-upnp-org:device:WANDevice:1"
WANCONN = "urn:schemas-upnp-org:device:WANConnectionDevice:1"
WANIP = "urn:schemas-upnp-org:service:WANIPConnection:1"
WANPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1"
COMMON = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
L3F = "urn:schemas-upnp-org:service:Layer3Forwarding:1"
MEDIA = "urn:schemas-upnp-org:device:MediaServer:1"

NAMES = ["root", "URLBase", "device", "deviceType", "deviceList", "serviceList",
         "service", "serviceType", "controlURL", "specVersion", "major", "minor"]
CASED = {"root": "ROOT", "URLBase": "urlbase", "device": "Device",
         "deviceType": "DEVICETYPE", "deviceList": "DeviceLIST",
         "serviceList": "SERVICELIST", "service": "SERVICE",
         "serviceType": "servicetype", "controlURL": "ControlUrl",
         "specVersion": "SpecVersion", "major": "MAJOR", "minor": "Minor"}


def element(names, name, inner, pad=""):
    tag = names.get(name, name)
    return "<%s>%s%s</%s>" % (tag, inner, pad, tag)


def services_xml(names, services, pad=""):
    out = ""
    for stype, control in services:
        out += element(names, "service",
                       element(names, "serviceType", stype, pad) +
                       "<serviceId>urn:upnp-org:serviceId:x</serviceId>" +
                       element(names, "controlURL", control, pad) +
                       "<eventSubURL>/evt</eventSubURL><SCPDURL>/scpd.xml</SCPDURL>")
    return element(names, "serviceList", out)


def device(names, dtype, inner, pad=""):
    return element(names, "device", element(names, "deviceType", dtype, pad) +
                   "<friendlyName>stand-in</friendlyName>" + inner)


HOST = "127.0.0.1"  # the address LOCATIONs and descriptions name


def description(variant, port):
    names = {}
    pad = ""
    base = "http://%s:%d/" % (HOST, port)
    services = [(WANIP, "/ctl/IPConn")]
    root_type = IGD
    wan_type = WAN
    if variant == "noslash":
        base = "http://127.0.0.1:%d" % port
        services = [(WANIP, "ctl/IPConn")]
    elif variant == "absolute":
        base = "http://127.0.0.1:9/"
        services = [(WANIP, "http://127.0.0.1:%d/abs/IPConn" % port)]
    elif variant == "nobase":
        base = None
    elif variant == "ppp":
        base = None
        services = [(WANIP, "/ctl/IPConn"), (WANPPP, "/ctl/PPPConn")]
    elif variant == "ipother":
        services = [(WANIP, "/ctl/IPConn"), (COMMON, "/ctl/CmnIfCfg")]
    elif variant == "case":
        names = CASED
        pad = " \r\n\t"
    elif variant == "noigd":
        root_type = MEDIA
    elif variant == "nowan":
        wan_type = "urn:schemas-upnp-org:device:LANDevice:1"
    elif variant == "noservice":
        services = [(COMMON, "/ctl/CmnIfCfg")]
    elif variant == "printer":
        return ('<?xml version="1.0"?>\r\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
                "<specVersion><major>1</major><minor>0</minor></specVersion>" +
                device({}, MEDIA, "") + "</root>\r\n")

    conn = device(names, WANCONN, services_xml(names, services, pad), pad)
    wan = device(names, wan_type,
                 services_xml(names, [(COMMON, "/ctl/CmnIfCfg")]) +
                 element(names, "deviceList", conn), pad)
    igd = device(names, root_type,
                 services_xml(names, [(L3F, "/ctl/L3F")]) +
                 element(names, "deviceList", wan), pad)
    head = element(names, "specVersion",
                   element(names, "major", "1") + element(names, "minor", "0"))
    if base is not None:
        head += element(names, "URLBase", base, pad)
    tag = names.get("root", "root")
    return ('<?xml version="1.0"?>\r\n<%s xmlns="urn:schemas-upnp-org:device-1-0">%s%s</%s>\r\n'
            % (tag, head, igd, tag))


def soap_answer(status, request):
    action = "AddPortMapping" if b"#AddPortMapping" in request else "DeletePortMapping"
    if status == 200:
        body = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                '<u:%sResponse xmlns:u="%s"></u:%sResponse></s:Body></s:Envelope>\r\n'
                % (action, WANIP, action))
        line = "HTTP/1.1 200 OK"
    else:
        body = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
                "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>718</errorCode>'
                "<errorDescription>ConflictInMappingEntry, not 200 OK</errorDescription>"
                "</UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n")
        line = "HTTP/1.1 %d Internal Server Error" % status
    data = body.encode()
    return ("%s\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: %d\r\n\r\n"
            % (line, len(data))).encode() + data


def hold_open(conn, seconds):
    conn.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if not conn.recv(4096):
                say("CLOSED client")
                return
        except socket.timeout:
            continue
        except OSError:
            say("CLOSED client")
            return
    say("CLOSED server")


def serve_connection(conn, args, http_port):
    try:
        request = read_request(conn)
        if not request:
            return
        first = request.split(b"\r\n", 1)[0].decode("latin-1")
        method, _, rest = first.partition(" ")
        path = rest.partition(" ")[0]
        if method == "POST":
            say("REQUEST " + request.hex())
            conn.sendall(soap_answer(args.soap_status, request))
        elif path.endswith("/desc.xml"):
            variant = path.strip("/").split("/")[0]
            if variant == "huge":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                             b"Content-Length: 100000000\r\n\r\n<root>")
                block = b"x" * 65536
                try:
                    for _ in range(1600):
                        conn.sendall(block)
                except OSError:
                    pass
                return
            if variant == "notxml":
                body = b"this is no device description\r\n"
            elif variant == "cututf8":
                body = b'<?xml><r m="\xe2'
            elif variant == "deep":
                body = b'<?xml version="1.0"?>\r\n<root>' + b"<device>" * (980000 // 8)
            else:
                body = description(variant, http_port).encode()
            if args.hold:
                half = len(body) // 2
                chunks = b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (half, body[:half], len(body) - half, body[half:])
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n" + chunks)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body)
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
        if args.hold:
            hold_open(conn, args.hold)
    finally:
        conn.close()


def serve_http(listener, args, http_port):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_connection, args=(conn, args, http_port), daemon=True).start()


def ssdp_answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nEXT:\r\nLOCATION: %s\r\n"
            "SERVER: stand-in UPnP/1.0\r\nST: %s\r\nUSN: uuid:0-stand-in::%s\r\n\r\n"
            % (location, IGD, IGD)).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("variant")
    parser.add_argument("--soap-status", type=int, default=200)
    parser.add_argument("--hold", type=float, default=0)
    parser.add_argument("--host")
    parser.add_argument("--answer-from")
    args = parser.parse_args()
    global HOST
    bind = "127.0.0.1"
    if args.host:
        HOST = args.host
        bind = "0.0.0.0"

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((bind, 0))
    answers = udp
    if args.answer_from:
        answers = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        answers.bind((args.answer_from, 0))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind((bind, 0))
    listener.listen(16)
    http_port = listener.getsockname()[1]
    threading.Thread(target=serve_http, args=(listener, args, http_port), daemon=True).start()
    say("READY %d %d" % (udp.getsockname()[1], http_port))

    while True:
        data, sender = udp.recvfrom(65536)
        say("SEARCH " + data.hex())
        if args.variant == "silent":
            continue
        variant = args.variant
        if variant == "decoy":
            answers.sendto(ssdp_answer("http://%s:%d/printer/desc.xml" % (HOST, http_port)), sender)
            variant = "relative"
        if variant == "offlink":
            answers.sendto(ssdp_answer("http://192.0.2.1:%d/relative/desc.xml" % http_port), sender)
            continue
        answers.sendto(ssdp_answer("http://%s:%d/%s/desc.xml" % (HOST, http_port, variant)), sender)


if __name__ == "__main__":
    main()
