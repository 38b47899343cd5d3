#!/usr/bin/python3
"""The sandbox's stand-ins for the outside services the installer talks to, over HTTPS.

Usage: stand_ins.py ADDRESS PORT CERT KEY READY_FILE RECORD_DIR VERSION PUBLISHED_DIR CHANNEL_FILE

  GET  /installer/index.json      the update index: one channel "stable"
  GET  /installer/stable.json     that channel; its version is VERSION (the installer's own: nothing to replace)
                                  with the condition enabled up to it, unless CHANNEL_FILE holds "<version> enabled"
                                  or "<version> disabled": then that version with the condition so, up to it; its
                                  versions list VERSION and each file name in PUBLISHED_DIR; all read per request
  GET  /installer/<name>/installer  the file <name> of PUBLISHED_DIR, as it is (a test publishes a newer
                                  executable there under its version)
  POST /2/httpapi                 usage analytics: each body appended as one line to RECORD_DIR/analytics.jsonl
  POST /api/<project>/envelope/   crash reports: each envelope appended to RECORD_DIR/crash-reports.log
  GET  /eula/                     the licence text

Every request is logged on standard output. Touches READY_FILE once it listens.
"""

import gzip
import json
import os
import shutil
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    address, port, cert, key, ready, records, version, published, channel_file = sys.argv[1:10]
    base = f"https://{address}:{port}"
    lock = threading.Lock()

    def record(name, line):
        with lock, open(os.path.join(records, name), "a", encoding="utf-8") as out:
            out.write(line.rstrip("\n") + "\n")

    def published_versions():
        return sorted(os.listdir(published)) if os.path.isdir(published) else []

    def current():
        """The channel's version and whether its condition is enabled."""
        try:
            with open(channel_file, encoding="utf-8") as chosen:
                current_version, condition = chosen.read().split()
            return current_version, condition == "enabled"
        except (OSError, ValueError):
            return version, True

    def documents():
        current_version, enabled = current()
        offered = [{"version": version, "installer_url": f"{base}/installer/installer"}]
        offered += [{"version": name, "installer_url": f"{base}/installer/{name}/installer"} for name in published_versions()]
        return {
            "/installer/index.json": {"channels": {"stable": f"{base}/installer/stable.json"}},
            "/installer/stable.json": {
                "version": current_version,
                "versions": offered,
                "installer_url": offered[0]["installer_url"] if current_version == version
                else f"{base}/installer/{current_version}/installer",
                "condition": {"enabled": enabled, "from_version": "0.0.0", "to_version": current_version,
                              "exclude_versions": {}},
            },
        }

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def reply(self, status, body, kind="application/json"):
            data = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def send_published(self, name):
            with open(os.path.join(published, name), "rb") as content:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(os.fstat(content.fileno()).st_size))
                self.end_headers()
                shutil.copyfileobj(content, self.wfile)

        def do_GET(self):
            parts = self.path.split("/")
            if self.path in documents():
                self.reply(200, json.dumps(documents()[self.path]))
            elif len(parts) == 4 and parts[:2] == ["", "installer"] and parts[3] == "installer" \
                    and parts[2] in published_versions():
                self.send_published(parts[2])
            elif self.path == "/eula/":
                self.reply(200, "MIVRA sandbox licence: for demonstration only.\n", "text/plain")
            else:
                self.reply(404, "not found\n", "text/plain")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.headers.get("Content-Encoding") == "gzip":
                body = gzip.decompress(body)
            text = body.decode("utf-8", errors="replace")
            if self.path == "/2/httpapi":
                record("analytics.jsonl", text)
                self.reply(200, '{"code":200}')
            elif self.path.startswith("/api/") and self.path.endswith("/envelope/"):
                record("crash-reports.log", text)
                self.reply(200, '{"id":"00000000000000000000000000000000"}')
            else:
                self.reply(404, "not found\n", "text/plain")

        def log_message(self, fmt, *args):
            print(f"stand-ins: {self.address_string()} {fmt % args}", flush=True)

    server = ThreadingHTTPServer((address, int(port)), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"stand-ins: update channel, analytics and crash reports on {base}", flush=True)
    open(ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
