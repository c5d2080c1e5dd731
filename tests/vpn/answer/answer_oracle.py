#!/usr/bin/env python3
"""Expected answers of the card's local DHCP and ARP answerers, written from the
frame tables of RFC 826, RFC 2131 and RFC 2132 with Python's standard library.

Usage: answer_oracle.py OP FILE
FILE holds one frame a line as hexadecimal bytes (as the host would send it out
of the card); for each frame one line is printed: "=" and the answer frame as
hexadecimal bytes, or "ERR" when the frame gets no answer. OP is one of:
  dhcp       the group's DHCP server: 172.0.0.1, MAC 00:00:00:00:00:01, no DNS;
             a client whose MAC bytes 2-5 (little-endian) are 5 gets
             172.0.0.6/255.0.0.0, every other MAC nothing
  dhcp_dns   the same with the DNS server 172.0.0.53
  arp        the group's ARP answerer: 172.0.0.1 + N is member N; members 7
             (02:00:07:00:00:00) and 9 (02:00:09:00:00:00) exist
"""
import ipaddress
import struct
import sys

SERVER_IP = ipaddress.IPv4Address("172.0.0.1").packed
SERVER_MAC = bytes([0, 0, 0, 0, 0, 1])
CLIENT_ID = 5
MASK = ipaddress.IPv4Address("255.0.0.0").packed
LEASE = 365 * 24 * 3600
MEMBERS = {7: bytes.fromhex("020007000000"), 9: bytes.fromhex("020009000000")}

DISCOVER, OFFER, REQUEST, ACK, NAK = 1, 2, 3, 5, 6


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def assign(mac):
    if struct.unpack("<I", mac[2:6])[0] != CLIENT_ID:
        return None
    base = int(ipaddress.IPv4Address("172.0.0.1"))
    return ipaddress.IPv4Address(base + CLIENT_ID).packed


def parse_options(area):
    """Options of one area as {code: data}, RFC 2132 walk; a truncated option
    ends the walk and is left out. Answers (options, truncated codes)."""
    found, broken, i = {}, set(), 0
    while i < len(area):
        code = area[i]
        if code == 0:
            i += 1
            continue
        if code == 255 or i + 1 >= len(area):
            break
        length = area[i + 1]
        if i + 2 + length > len(area):
            broken.add(code)
            break
        found.setdefault(code, area[i + 2:i + 2 + length])
        i += 2 + length
    return found, broken


def message_type(area):
    i = 0
    while i < len(area):
        code = area[i]
        if code == 0:
            i += 1
            continue
        if code == 255:
            break
        if code == 53:
            return area[i + 2] if i + 2 < len(area) and area[i + 1] == 1 else -1
        if i + 1 >= len(area):
            break
        i += 2 + area[i + 1]
    return -1


def option(frame, code):
    """An option's data, looked up in the options area, then the overloaded
    file (bit 0) and sname (bit 1) fields; None when absent or truncated."""
    bootp = frame[42:]
    options, broken = parse_options(frame[282:])
    if code in options:
        return options[code]
    if code in broken:
        return None
    overload = options.get(52, b"\0")[0] if options.get(52) else 0
    for bit, field in ((1, bootp[108:236]), (2, bootp[44:108])):
        if overload & bit:
            found, broken = parse_options(field)
            if code in found:
                return found[code]
            if code in broken:
                return None
    return None


def address_option(frame, code):
    data = option(frame, code)
    return data[:4] if data is not None and len(data) >= 4 else None


def dhcp_reply(frame, kind, address, mask, dns):
    bootp = frame[42:]
    ciaddr = bootp[12:16]
    chaddr = bootp[28:44]
    direct = ciaddr != b"\0\0\0\0" and kind != NAK
    opts = bytes([53, 1, kind]) + bytes([54, 4]) + SERVER_IP
    if kind != NAK:
        opts += bytes([51, 4]) + struct.pack("!I", LEASE) + bytes([1, 4]) + mask
        if dns:
            opts += bytes([6, 4]) + dns
    opts += b"\xff"
    opts = opts.ljust(60, b"\0")
    reply = struct.pack("!BBBBIHH", 2, 1, 6, 0, struct.unpack("!I", bootp[4:8])[0], 0,
                        struct.unpack("!H", bootp[10:12])[0])
    reply += ciaddr + address + SERVER_IP + bootp[24:28] + chaddr + b"\0" * 192
    reply += bytes([0x63, 0x82, 0x53, 0x63]) + opts
    assert len(reply) == 300
    dst_ip = ciaddr if direct else b"\xff\xff\xff\xff"
    pseudo = SERVER_IP + dst_ip + struct.pack("!BBH", 0, 17, 308)
    udp = struct.pack("!HHHH", 67, 68, 308, 0) + reply
    udp_sum = checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", udp_sum) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 328, 0, 0, 64, 17, 0, SERVER_IP, dst_ip)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    eth = (chaddr[:6] if direct else b"\xff" * 6) + SERVER_MAC + b"\x08\x00"
    return eth + ip + udp


def dhcp(frame, dns=None):
    if len(frame) < 283:
        return None
    if frame[12:14] != b"\x08\x00" or frame[14] != 0x45 or frame[23] != 17:
        return None
    if struct.unpack("!H", frame[36:38])[0] != 67:
        return None
    if struct.unpack("!H", frame[16:18])[0] != len(frame) - 14:
        return None
    if struct.unpack("!H", frame[20:22])[0] & 0x1FFF:
        return None
    if frame[0:6] != b"\xff" * 6 or struct.unpack("!H", frame[34:36])[0] != 68:
        return None
    bootp = frame[42:]
    if bootp[2] != 6 or frame[6:12] != bootp[28:34]:
        return None
    kind = message_type(frame[282:])
    if bootp[0] != 1 or kind not in (DISCOVER, REQUEST):
        return None
    address = assign(bootp[28:34])
    if kind == DISCOVER:
        return dhcp_reply(frame, OFFER, address, MASK, dns) if address else None
    requested = address_option(frame, 50)
    server = address_option(frame, 54)
    if server is not None:
        if server == SERVER_IP and address and requested == address:
            return dhcp_reply(frame, ACK, address, MASK, dns)
        return None
    if address is None:
        return dhcp_reply(frame, NAK, b"\0\0\0\0", b"\0\0\0\0", dns)
    wanted = requested if requested is not None else bootp[12:16]
    return dhcp_reply(frame, ACK if wanted == address else NAK, address, MASK, dns)


def arp(frame):
    if len(frame) < 42:
        return None
    frame = frame[:42]
    if frame[12:14] != b"\x08\x06":
        return None
    htype, ptype, hlen, plen, op = struct.unpack("!HHBBH", frame[14:22])
    if (htype, ptype, hlen, plen, op) != (1, 0x0800, 6, 4, 1):
        return None
    sender_mac, sender_ip, target_ip = frame[22:28], frame[28:32], frame[38:42]
    member = int(ipaddress.IPv4Address(target_ip)) - int(ipaddress.IPv4Address("172.0.0.1"))
    mac = MEMBERS.get(member)
    if mac is None:
        return None
    return (frame[6:12] + mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 2)
            + mac + target_ip + sender_mac + sender_ip)


OPS = {
    "dhcp": dhcp,
    "dhcp_dns": lambda f: dhcp(f, ipaddress.IPv4Address("172.0.0.53").packed),
    "arp": arp,
}


def main():
    op = OPS[sys.argv[1]]
    with open(sys.argv[2]) as f:
        for line in f:
            answer = op(bytes.fromhex(line.strip()))
            print("ERR" if answer is None else "=" + answer.hex(), flush=True)


if __name__ == "__main__":
    main()
