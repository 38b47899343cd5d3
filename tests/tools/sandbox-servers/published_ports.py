#!/usr/bin/python3
"""Stands in for the published ports of the stack, which this kernel cannot serve (no IPVS).

Usage: published_ports.py ADDRESS DOCKER_SOCKET CERT KEY STACK

Asks the engine every second whether the stack STACK is deployed. While it is, it answers on ADDRESS:
  443   HTTPS with the installation's certificate (CERT, KEY, read when the stack appears):
        GET /meta answers 200 with a small JSON document, anything else 404;
  5671  plain TCP: accepts each connection and closes it.
When the stack is removed, both listeners close, so that the ports are free for a new installation.
"""

import http.client
import json
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=10)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(self.path)


def stack_deployed(docker_socket, stack):
    filters = urllib.parse.quote(json.dumps({"label": [f"com.docker.stack.namespace={stack}"]}))
    try:
        connection = UnixConnection(docker_socket)
        connection.request("GET", f"/services?filters={filters}")
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status == 200 and len(json.loads(body)) > 0
    except (OSError, ValueError):
        return False


class Meta(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        found = self.path == "/meta"
        data = b'{"name":"MIVRA","stand_in":true}\n' if found else b"not found\n"
        self.send_response(200 if found else 404)
        self.send_header("Content-Type", "application/json" if found else "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, fmt, *args):
        print(f"published ports: {self.address_string()} {fmt % args}", flush=True)


class Listeners:
    def __init__(self, address, cert, key):
        self.address, self.cert, self.key = address, cert, key
        self.https = self.amqp = None

    def open(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        ThreadingHTTPServer.allow_reuse_address = True
        self.https = ThreadingHTTPServer((self.address, 443), Meta)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        threading.Thread(target=self.https.serve_forever, daemon=True).start()
        self.amqp = socket.create_server((self.address, 5671), reuse_port=False)
        threading.Thread(target=self.accept_and_close, args=(self.amqp,), daemon=True).start()
        print(f"stand-in for the stack's published ports: https://{self.address}:443/meta and tcp {self.address}:5671",
              flush=True)

    @staticmethod
    def accept_and_close(server):
        while True:
            try:
                client, _ = server.accept()
            except OSError:
                return
            client.close()

    def close(self):
        self.https.shutdown()
        self.https.server_close()
        self.amqp.close()
        self.https = self.amqp = None
        print("published ports: the stack is gone; ports 443 and 5671 closed", flush=True)


def main():
    address, docker_socket, cert, key, stack = sys.argv[1:6]
    listeners = Listeners(address, cert, key)
    print(f"published ports: waiting for the stack {stack!r}", flush=True)
    while True:
        deployed = stack_deployed(docker_socket, stack)
        try:
            if deployed and listeners.https is None:
                listeners.open()
            elif not deployed and listeners.https is not None:
                listeners.close()
        except (OSError, ssl.SSLError) as error:
            print(f"published ports: {error}", flush=True)
        time.sleep(1)


if __name__ == "__main__":
    main()
