#!/usr/bin/env python3
"""The initiating node's container engine as the cluster uses it: its swarm over the Engine API on a
unix socket. It also keeps the tags of the images pulled and tagged in "images". The swarm's state lives in a directory the nodes' docker stand-ins share: the manager
token in "manager-token", the address of the manager in "manager", and every node that joined in
"members". Every request is appended to "requests".

Usage: cluster-engine.py SOCKET STATE_DIR
"""
import http.server
import json
import os
import socketserver
import sys
import urllib.parse

API_VERSION = "1.41"
MANAGER_TOKEN = "SWMTKN-1-clustertestmanagertoken"


class Engine(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A client that hangs up before the answer is written is no fault of the engine's.
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = ""

    def log_message(self, *args):
        pass

    def address_string(self):
        return "engine"

    def _path(self, name):
        return os.path.join(self.state, name)

    def _read(self, name, default=""):
        try:
            with open(self._path(name)) as file:
                return file.read()
        except FileNotFoundError:
            return default

    def _answer(self, status, body, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("API-Version", API_VERSION)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _active(self):
        return os.path.exists(self._path("manager"))

    def _members(self):
        return [line for line in self._read("members").splitlines() if line]

    def _add_image(self, repository, tag):
        with open(self._path("images"), "a") as images:
            images.write("%s:%s\n" % (repository, tag))

    def _nodes(self):
        nodes = [{"ID": "manager", "Version": {"Index": 1}, "Spec": {"Role": "manager", "Availability": "active"},
                  "Status": {"State": "ready", "Addr": self._read("manager").strip()}}]
        for member in self._members():
            nodes.append({"ID": "member-" + member, "Version": {"Index": 1},
                          "Spec": {"Role": "manager", "Availability": "active"},
                          "Status": {"State": "ready", "Addr": member}})
        return nodes

    def _handle(self):
        url = urllib.parse.urlparse(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with open(self._path("requests"), "a") as record:
            record.write("%s %s\n" % (self.command, url.path))
        path = url.path
        if path == "/_ping":
            return self._answer(200, b"OK")
        if path == "/version":
            return self._answer(200, {"ApiVersion": API_VERSION, "MinAPIVersion": "1.12", "Version": "20.10.24"})
        if path.startswith("/v" + API_VERSION):
            path = path[len("/v" + API_VERSION):]
        not_manager = {"message": "This node is not a swarm manager. Use \"docker swarm init\" or "
                                  "\"docker swarm join\" to connect this node to swarm and try again."}
        if self.command == "GET" and path == "/info":
            return self._answer(200, {"Swarm": {"LocalNodeState": "active" if self._active() else "inactive"}})
        if self.command == "GET" and path == "/swarm":
            if not self._active():
                return self._answer(503, not_manager)
            return self._answer(200, {"ID": "swarm", "JoinTokens": {"Worker": "SWMTKN-1-clustertestworkertoken",
                                                                   "Manager": MANAGER_TOKEN}})
        if self.command == "POST" and path == "/swarm/init":
            request = json.loads(body or b"{}")
            with open(self._path("manager"), "w") as file:
                file.write(request.get("AdvertiseAddr", ""))
            with open(self._path("manager-token"), "w") as file:
                file.write(MANAGER_TOKEN)
            return self._answer(200, b'"manager"')
        if self.command == "POST" and path == "/swarm/leave":
            if not self._active():
                return self._answer(503, {"message": "This node is not part of a swarm"})
            for name in ("manager", "members"):
                if os.path.exists(self._path(name)):
                    os.remove(self._path(name))
            return self._answer(200, b"")
        if self.command == "GET" and path == "/nodes":
            if not self._active():
                return self._answer(503, not_manager)
            return self._answer(200, self._nodes())
        if path.startswith("/nodes/"):
            node = path[len("/nodes/"):].split("/")[0]
            if self.command == "POST":
                return self._answer(200, b"")
            if self.command == "DELETE":
                members = [member for member in self._members() if "member-" + member != node]
                with open(self._path("members"), "w") as file:
                    file.write("".join(member + "\n" for member in members))
                return self._answer(200, b"")
        query = urllib.parse.parse_qs(url.query)
        if self.command == "GET" and path == "/images/json":
            tags = [tag for tag in self._read("images").splitlines() if tag]
            return self._answer(200, [{"Id": "sha256:" + "0" * 64, "RepoTags": tags}] if tags else [])
        if self.command == "POST" and path == "/images/create":
            self._add_image(query.get("fromImage", [""])[0], query.get("tag", ["latest"])[0])
            return self._answer(200, b'{"status":"Downloaded newer image"}\n')
        if self.command == "POST" and path.startswith("/images/") and path.endswith("/tag"):
            self._add_image(query.get("repo", [""])[0], query.get("tag", ["latest"])[0])
            return self._answer(201, b"")
        return self._answer(404, {"message": "page not found: %s %s" % (self.command, url.path)})

    do_GET = do_POST = do_DELETE = _handle


def main():
    socket_path, state = sys.argv[1], sys.argv[2]
    os.makedirs(state, exist_ok=True)
    if os.path.exists(socket_path):
        os.remove(socket_path)
    Handler.state = state
    server = Engine(socket_path, Handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
