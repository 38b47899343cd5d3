#!/usr/bin/python3
"""Stands in for the published ports of the stack, which this kernel cannot serve (no IPVS).

Usage: published_ports.py ADDRESS DOCKER_SOCKET CERT KEY STACK CONFIG BROKER_DIR MANAGEMENT_ADDRESS

Asks the engine every second whether the stack STACK is deployed. While it is, it answers on ADDRESS:
  443   HTTPS with the installation's certificate (CERT, KEY, read when the stack appears):
        GET /meta answers 200 with a small JSON document, anything else 404;
  5671  (the configuration's ampq_port) a rabbitmq-server with AMQP over TLS, standing in for the stack's
        broker: the installation's certificate (CERT, KEY), and as its one user the configuration's
        broker credentials (CONFIG, the installation's config.yml). Its management API listens on
        http://MANAGEMENT_ADDRESS:15672, for the same user. It starts in the background.
When the stack is removed, the listeners close and the broker stops, so that the ports are free for a
new installation; a broker whose certificate or credentials changed under a deployed stack starts again.
The broker keeps its node, cookie, logs and one database per installation (per broker user) under
BROKER_DIR, and writes BROKER_DIR/management.json (its API address, user, password and exchange).
SIGTERM stops the broker and the port mapper before this process ends.
"""

import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import yaml

RABBITMQ_BIN = "/usr/lib/rabbitmq/bin"
MANAGEMENT_PORT = 15672
STOP_WAIT = 60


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


class Broker:
    """A rabbitmq-server standing in for the stack's broker, and the Erlang port mapper it needs."""

    def __init__(self, address, management_address, directory):
        self.address, self.management_address, self.directory = address, management_address, directory
        self.server = self.mapper = None
        self.settings = None  # what the running broker was started with

    @staticmethod
    def settings_of(config, cert, key):
        """The installation's broker settings: port, user, password, exchange, certificate and key; None
        until the installation has saved its configuration."""
        if not os.path.exists(config):
            return None
        with open(config, encoding="utf-8") as file:
            ampq = yaml.load(file, Loader=yaml.BaseLoader)["ampq"]  # every value as text
        with open(cert, "rb") as certificate, open(key, "rb") as private_key:
            return (int(ampq["ampq_port"]), ampq["ampq_user"], ampq["ampq_password"], ampq["ampq_exchange"],
                    certificate.read(), private_key.read())

    def path(self, name):
        return os.path.join(self.directory, name)

    def write(self, name, data, mode=0o600):
        with open(os.open(self.path(name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "wb") as file:
            file.write(data if isinstance(data, bytes) else data.encode())

    def start(self, settings):
        port, user, password, exchange, certificate, key = settings
        os.makedirs(self.path("home"), exist_ok=True)
        self.write("cert.pem", certificate)
        self.write("key.pem", key)
        self.write("rabbitmq.conf", "\n".join([
            "listeners.tcp = none",
            f"listeners.ssl.1 = {self.address}:{port}",
            f"ssl_options.cacertfile = {self.path('cert.pem')}",
            f"ssl_options.certfile = {self.path('cert.pem')}",
            f"ssl_options.keyfile = {self.path('key.pem')}",
            "ssl_options.verify = verify_none",
            "ssl_options.fail_if_no_peer_cert = false",
            f"default_user = {user}",
            f"default_pass = {password}",
            "loopback_users = none",
            f"management.tcp.ip = {self.management_address}",
            f"management.tcp.port = {MANAGEMENT_PORT}",
            "collect_statistics_interval = 1000",
        ]) + "\n")
        self.write("advanced.config", "[].\n")
        self.write("enabled_plugins", "[rabbitmq_management].\n")
        self.write("rabbitmq-env.conf", "")
        environment = dict(os.environ,
                           HOME=self.path("home"),
                           RABBITMQ_CONF_ENV_FILE=self.path("rabbitmq-env.conf"),
                           RABBITMQ_CONFIG_FILE=self.path("rabbitmq.conf"),
                           RABBITMQ_ADVANCED_CONFIG_FILE=self.path("advanced.config"),
                           RABBITMQ_ENABLED_PLUGINS_FILE=self.path("enabled_plugins"),
                           # One database per installation: a new one gets the new credentials.
                           RABBITMQ_MNESIA_BASE=self.path(f"mnesia-{user}"),
                           RABBITMQ_LOG_BASE=self.path("log"),
                           RABBITMQ_NODENAME="mivra-sandbox@localhost",
                           ERL_EPMD_ADDRESS="127.0.0.1",
                           RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
        if self.mapper is None or self.mapper.poll() is not None:
            self.mapper = subprocess.Popen(["/usr/bin/epmd", "-address", "127.0.0.1"], env=environment,
                                           stdin=subprocess.DEVNULL)
        with open(self.path("server.log"), "ab") as log:
            self.server = subprocess.Popen([f"{RABBITMQ_BIN}/rabbitmq-server"], env=environment,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.settings = settings
        management = {"url": f"http://{self.management_address}:{MANAGEMENT_PORT}", "user": user,
                      "password": password, "exchange": exchange}
        self.write("management.json", json.dumps(management) + "\n")
        print(f"published ports: starting rabbitmq-server (pid {self.server.pid}) on amqps://{self.address}:{port} "
              f"for {user}, management on {management['url']}", flush=True)

    @staticmethod
    def end(process):
        process.terminate()
        try:
            process.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def stop(self):
        if self.server is None:
            return
        self.end(self.server)
        self.server = self.settings = None
        os.remove(self.path("management.json"))
        print("published ports: rabbitmq-server stopped", flush=True)

    def close(self):
        self.stop()
        if self.mapper is not None:
            self.end(self.mapper)


class Listeners:
    def __init__(self, address, cert, key):
        self.address, self.cert, self.key = address, cert, key
        self.https = None

    def open(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        ThreadingHTTPServer.allow_reuse_address = True
        self.https = ThreadingHTTPServer((self.address, 443), Meta)
        self.https.socket = context.wrap_socket(self.https.socket, server_side=True)
        threading.Thread(target=self.https.serve_forever, daemon=True).start()
        print(f"stand-in for the stack's published ports: https://{self.address}:443/meta and the broker",
              flush=True)

    def close(self):
        self.https.shutdown()
        self.https.server_close()
        self.https = None
        print("published ports: the stack is gone; port 443 closed", flush=True)


def main():
    address, docker_socket, cert, key, stack, config, broker_dir, management_address = sys.argv[1:9]
    listeners = Listeners(address, cert, key)
    broker = Broker(address, management_address, broker_dir)

    def terminate(_signal, _frame):
        broker.close()
        sys.exit(0)

    signal.signal(signal.SIGTERM, terminate)
    print(f"published ports: waiting for the stack {stack!r}", flush=True)
    while True:
        deployed = stack_deployed(docker_socket, stack)
        try:
            if deployed and listeners.https is None:
                listeners.open()
            elif not deployed and listeners.https is not None:
                listeners.close()
            settings = Broker.settings_of(config, cert, key) if deployed else None
            if settings != broker.settings:
                broker.stop()
                if settings is not None:
                    broker.start(settings)
        except (OSError, ssl.SSLError, KeyError, ValueError, yaml.YAMLError) as error:
            print(f"published ports: {error}", flush=True)
        time.sleep(1)


if __name__ == "__main__":
    main()
