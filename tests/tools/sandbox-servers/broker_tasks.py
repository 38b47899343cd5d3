#!/usr/bin/python3
"""Talks to the sandbox's broker (published_ports.py) through its management API, as the control plane
would: publishes tasks to the update service's queues and takes the statuses it reports.

Usage: broker_tasks.py BROKER_DIR publish KIND PAYLOAD   publish PAYLOAD (a JSON text, sent as it is) to
                                                         the queue installer-KIND-v1 through the
                                                         configured exchange; fails unless a queue got it
       broker_tasks.py BROKER_DIR statuses               take every status from the queue update-task and
                                                         print each one on a line, oldest first
       broker_tasks.py BROKER_DIR queue KIND             print the management API's record of the queue
                                                         installer-KIND-v1 as one JSON line ({} while it
                                                         does not exist)

BROKER_DIR/management.json (written when the broker starts) names the API and its user. Runs in the
sandbox's network namespace.
"""

import base64
import json
import os
import sys
import urllib.error
import urllib.parse
import urllib.request

VHOST = "/"
STATUS_QUEUE = "update-task"


def fail(message):
    print(f"broker_tasks: {message}", file=sys.stderr)
    sys.exit(1)


class Api:
    def __init__(self, broker_dir):
        try:
            with open(os.path.join(broker_dir, "management.json"), encoding="utf-8") as file:
                self.settings = json.load(file)
        except FileNotFoundError:
            fail("the broker does not run: it starts once the stack mivra is deployed")
        credentials = f"{self.settings['user']}:{self.settings['password']}".encode()
        self.authorization = "Basic " + base64.b64encode(credentials).decode()

    def call(self, method, path, body=None):
        """The decoded answer of the API to `method` `path`; None for 404."""
        request = urllib.request.Request(self.settings["url"] + "/api/" + path, method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Authorization": self.authorization,
                                                  "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return json.load(response)
        except urllib.error.HTTPError as error:
            if error.code == 404:
                return None
            fail(f"{method} {path}: {error.code} {error.read().decode(errors='replace')}")
        except OSError as error:
            fail(f"{method} {path}: {error} (the broker may still be starting)")

    @staticmethod
    def quoted(*names):
        return "/".join(urllib.parse.quote(name, safe="") for name in names)

    def publish(self, kind, payload):
        exchange = self.settings["exchange"]
        answer = self.call("POST", f"exchanges/{self.quoted(VHOST, exchange)}/publish",
                           {"properties": {}, "routing_key": f"installer-{kind}-v1", "payload": payload,
                            "payload_encoding": "string"})
        if answer is None:
            fail(f"no exchange {exchange!r}")
        if not answer.get("routed"):
            fail(f"no queue is bound to {exchange!r} under installer-{kind}-v1: the update service has not connected")

    def statuses(self):
        answer = self.call("POST", f"queues/{self.quoted(VHOST, STATUS_QUEUE)}/get",
                           {"count": 100000, "ackmode": "ack_requeue_false", "encoding": "auto"}) or []
        for message in answer:
            print(message["payload"])

    def queue(self, kind):
        print(json.dumps(self.call("GET", f"queues/{self.quoted(VHOST, f'installer-{kind}-v1')}") or {}))


def main():
    if len(sys.argv) < 3:
        fail(__doc__)
    api, command, args = Api(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if command == "publish" and len(args) == 2:
        api.publish(*args)
    elif command == "statuses" and not args:
        api.statuses()
    elif command == "queue" and len(args) == 1:
        api.queue(*args)
    else:
        fail(__doc__)


if __name__ == "__main__":
    main()
