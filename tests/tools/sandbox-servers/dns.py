#!/usr/bin/python3
"""The sandbox's DNS server, over UDP and TCP: the names it is given and nothing else.

Usage: dns.py ADDRESS READY_FILE ZONE RECORD...
RECORD is NAME=A=IPV4 or NAME=CNAME=TARGET (a target may be any text, e.g. "127.0.0.1:5000").
Names inside ZONE without a record of the asked type answer NOERROR with no records (NXDOMAIN when
the name has no record at all); names outside ZONE are REFUSED. Touches READY_FILE once it listens.
"""

import socket
import socketserver
import struct
import sys
import threading

A, CNAME = 1, 5


def encode_name(name):
    return b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"


def read_question(message):
    labels, at = [], 12
    while message[at]:
        length = message[at]
        labels.append(message[at + 1 : at + 1 + length].decode(errors="replace"))
        at += 1 + length
    qtype, _ = struct.unpack("!HH", message[at + 1 : at + 5])
    return ".".join(labels).lower(), qtype, message[12 : at + 5]


class Zone:
    def __init__(self, zone, records):
        self.zone = zone.lower()
        self.records = {}
        for record in records:
            name, kind, value = record.split("=", 2)
            self.records.setdefault(name.lower(), []).append((A if kind == "A" else CNAME, value))

    def answer(self, query):
        ident, flags = struct.unpack("!HH", query[:4])
        name, qtype, question = read_question(query)
        records = self.records.get(name, [])
        if name != self.zone and not name.endswith("." + self.zone):
            rcode, chosen = 5, []
        else:
            chosen = [r for r in records if r[0] == qtype or (r[0] == CNAME and qtype == A)]
            rcode = 0 if records else 3
        body = b""
        for kind, value in chosen:
            data = socket.inet_aton(value) if kind == A else encode_name(value)
            body += b"\xc0\x0c" + struct.pack("!HHIH", kind, 1, 0, len(data)) + data
        header = struct.pack("!HHHHHH", ident, 0x8400 | (flags & 0x0100) | rcode, 1, len(chosen), 0, 0)
        return header + question + body


def main():
    address, ready, zone, records = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    served = Zone(zone, records)

    class Udp(socketserver.BaseRequestHandler):
        def handle(self):
            data, sock = self.request
            sock.sendto(served.answer(data), self.client_address)

    class Tcp(socketserver.StreamRequestHandler):
        def handle(self):
            (length,) = struct.unpack("!H", self.rfile.read(2))
            reply = served.answer(self.rfile.read(length))
            self.wfile.write(struct.pack("!H", len(reply)) + reply)

    socketserver.ThreadingUDPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    udp = socketserver.ThreadingUDPServer((address, 53), Udp)
    tcp = socketserver.ThreadingTCPServer((address, 53), Tcp)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    print(f"dns: answering {zone} on {address}:53: {' '.join(records)}", flush=True)
    open(ready, "w").close()
    udp.serve_forever()


if __name__ == "__main__":
    main()
