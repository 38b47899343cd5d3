#!/usr/bin/python3
"""A stand-in for the systemd manager on a private D-Bus socket (no bus daemon).

Usage: fake_systemd.py SOCKET_PATH [UNIT=OUTCOME ...]

Serves /org/freedesktop/systemd1 with the Manager methods ListUnits, Subscribe, RestartUnit and
StopUnit. A job's end is announced with JobRemoved to subscribed connections only, right after the
reply, and only after the end of an unrelated job, so that a client must match the job path.
How a unit's jobs end depends on the unit:

  done.service      "done"
  failed.service    "failed"
  canceled.service  "canceled"
  silent.service    never announced
  vanished.service  listed, but its jobs answer NoSuchUnit
  busy.service      "done"; listed with a queued start job

  UNIT=OUTCOME      the given outcome, for each such argument

Any other unit answers org.freedesktop.systemd1.NoSuchUnit. When MIVRA_SHIM_DIR is set, every
RestartUnit and StopUnit call is appended to the recording shims' record (tests/tools/shims/record)
as "call <method>" and "arg <unit>", so a test sees it in order among the host programs' calls.
When MIVRA_SYSTEMD_PID_DIR is set, a RestartUnit of a unit whose main process is named there, by its
PID in "<unit>.pid", stops that process with SIGTERM and waits for its end before it answers, as systemd
stops a unit's main process; starting it again is left to whoever started it.
Exits with status 3 when Gio is missing. Stop it with SIGTERM.
"""

import os
import signal
import sys
import time

try:
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError) as error:
    print(f"fake_systemd: python Gio bindings missing: {error}", file=sys.stderr)
    sys.exit(3)

NAME = "org.freedesktop.systemd1"
PATH = "/org/freedesktop/systemd1"
MANAGER = "org.freedesktop.systemd1.Manager"

INTROSPECTION = f"""
<node>
  <interface name="{MANAGER}">
    <method name="ListUnits"><arg type="a(ssssssouso)" direction="out"/></method>
    <method name="Subscribe"/>
    <method name="RestartUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="StopUnit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <signal name="JobRemoved"><arg type="u"/><arg type="o"/><arg type="s"/><arg type="s"/></signal>
  </interface>
</node>
"""

OUTCOMES = {
    "done.service": "done",
    "failed.service": "failed",
    "canceled.service": "canceled",
    "silent.service": None,
    "vanished.service": None,
    "busy.service": "done",
}


def unit_record(name):
    escaped = "".join(c if c.isalnum() else f"_{ord(c):02x}" for c in name)
    job_id, job_type, job_path = 0, "", "/"
    if name == "busy.service":
        job_id, job_type, job_path = 7, "start", f"{PATH}/job/7"
    return (name, f"Fake {name}", "loaded", "active", "running", "", f"{PATH}/unit/{escaped}",
            job_id, job_type, job_path)


def record(method, unit):
    shims = os.environ.get("MIVRA_SHIM_DIR")
    if shims:
        with open(os.path.join(shims, "record"), "a", encoding="utf-8") as file:
            file.write(f"call {method}\narg {unit}\n")


STOP_WAIT = 30


def stop_main_process(unit):
    directory = os.environ.get("MIVRA_SYSTEMD_PID_DIR")
    if not directory:
        return
    try:
        with open(os.path.join(directory, f"{unit}.pid"), encoding="utf-8") as file:
            pid = int(file.read())
        os.kill(pid, signal.SIGTERM)
    except (OSError, ValueError):
        return  # no such unit process, or it has ended
    deadline = time.monotonic() + STOP_WAIT
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.05)


class Manager:
    def __init__(self):
        self.next_job = 100
        self.subscribed = set()
        self.connections = []
        self.node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)

    def on_connection(self, _server, connection):
        self.connections.append(connection)
        connection.register_object(PATH, self.node.interfaces[0], self.on_call, None, None)
        return True

    def job_removed(self, connection, job_id, unit, result):
        signal = Gio.DBusMessage.new_signal(PATH, MANAGER, "JobRemoved")
        signal.set_sender(NAME)
        signal.set_body(GLib.Variant("(uoss)", (job_id, f"{PATH}/job/{job_id}", unit, result)))
        connection.send_message(signal, Gio.DBusSendMessageFlags.NONE)

    def on_call(self, connection, _sender, _path, _interface, method, params, invocation):
        if method == "ListUnits":
            invocation.return_value(GLib.Variant("(a(ssssssouso))", ([unit_record(n) for n in OUTCOMES],)))
        elif method == "Subscribe":
            self.subscribed.add(connection)
            invocation.return_value(None)
        else:
            unit, mode = params.unpack()
            record(method, unit)
            if unit not in OUTCOMES or unit == "vanished.service":
                invocation.return_dbus_error(f"{NAME}.NoSuchUnit", f"Unit {unit} not loaded.")
                return
            if mode != "replace":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", f"Unknown job mode {mode}.")
                return
            if method == "RestartUnit":
                stop_main_process(unit)
            self.next_job += 2
            job = self.next_job
            invocation.return_value(GLib.Variant("(o)", (f"{PATH}/job/{job}",)))
            outcome = OUTCOMES[unit]
            if connection in self.subscribed and outcome is not None:
                self.job_removed(connection, job - 1, "other.service", "failed")
                self.job_removed(connection, job, unit, outcome)


def main():
    if len(sys.argv) < 2 or not all("=" in unit for unit in sys.argv[2:]):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    OUTCOMES.update(unit.split("=", 1) for unit in sys.argv[2:])
    manager = Manager()
    server = Gio.DBusServer.new_sync(f"unix:path={sys.argv[1]}", Gio.DBusServerFlags.NONE,
                                     Gio.dbus_generate_guid(), None, None)
    server.connect("new-connection", manager.on_connection)
    server.start()
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
