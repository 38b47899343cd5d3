// Units and jobs through the service manager's private D-Bus socket, one private connection per call.
#include "host/systemd.h"

#include <dbus/dbus.h>

#include <memory>
#include <optional>
#include <utility>

#include "core/go_format.h"
#include "core/logger.h"
#include "core/settings.h"

// libdbus-1.a refers to these two systemd functions for server-side socket activation, which a
// client never reaches, and Debian ships no static libsystemd. Both behave as on a process that
// was started without activated sockets.
extern "C" {
// The number of sockets passed by the service manager: none.
int sd_listen_fds(int /*unset_environment*/) { return 0; }
// Whether `fd` is a socket of the given kind: never, as no socket was passed.
int sd_is_socket(int /*fd*/, int /*family*/, int /*type*/, int /*listening*/) { return 0; }
}

namespace mivra::host {
namespace {

using namespace std::chrono_literals;

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitListSignature = "a(ssssssouso)";
// libdbus's own default for how long a method call may wait for its reply.
constexpr auto kReplyLimit = 25s;
// The longest single wait for socket traffic, so that cancellation is seen promptly.
constexpr int kIoWaitMilliseconds = 50;

struct MessageRelease {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageRelease>;

// The end of one job, from the manager's JobRemoved signal.
struct JobEnd {
  std::uint32_t Id = 0;
  std::string Result;
};

// The text of an error reply: its message, or its name when it carries none.
core::Error replyError(DBusMessage* reply) {
  DBusError error;
  dbus_error_init(&error);
  dbus_set_error_from_message(&error, reply);
  core::Error result((error.message != nullptr && *error.message != '\0') ? error.message : error.name);
  dbus_error_free(&error);
  return result;
}

// A private connection to the manager; closed and released on every way out.
class ManagerConnection {
 public:
  // Connects to the manager's socket at settings::SystemdAddress().
  static core::Result<std::unique_ptr<ManagerConnection>> Open() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(settings::SystemdAddress().c_str(), &error);
    if (connection == nullptr) {
      core::Error cause(error.message != nullptr ? error.message : "unknown error");
      dbus_error_free(&error);
      return std::unexpected(core::Errorf("failed to connect to systemd socket: %w", cause));
    }
    return std::unique_ptr<ManagerConnection>(new ManagerConnection(connection));
  }

  ~ManagerConnection() {
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }
  ManagerConnection(const ManagerConnection&) = delete;
  ManagerConnection& operator=(const ManagerConnection&) = delete;

  // Calls a manager method with text arguments and waits for its successful reply.
  core::Result<Message> Call(const core::Context& context, const char* method,
                             const std::vector<std::string>& arguments = {}) {
    Message request(dbus_message_new_method_call(kManagerName, kManagerPath, kManagerInterface, method));
    if (request == nullptr) return std::unexpected(core::Error("out of memory"));
    for (const std::string& argument : arguments) {
      const char* text = argument.c_str();
      if (!dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        return std::unexpected(core::Error("out of memory"));
    }
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(connection_, request.get(), &serial))
      return std::unexpected(core::Error("out of memory"));

    Message reply;
    const auto outcome = core::Poll(context, 0ms, kReplyLimit, [&] {
      pump([&](Message& message) {
        if (dbus_message_get_reply_serial(message.get()) == serial) reply = std::move(message);
      });
      return reply != nullptr || closed_;
    });
    if (outcome == core::PollOutcome::ContextDone) return std::unexpected(*context.Err());
    if (reply == nullptr) {
      return std::unexpected(closed_ ? closedError() : core::Errorf("no reply to %s within %v", method, kReplyLimit));
    }
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) return std::unexpected(replyError(reply.get()));
    return reply;
  }

  // Waits up to `limit` for the JobRemoved signal of the job at `job_path`.
  core::Result<std::optional<JobEnd>> WaitJob(const core::Context& context, const std::string& job_path,
                                              std::chrono::seconds limit) {
    const auto outcome = core::Poll(context, 0ms, limit, [&] {
      if (!removed_.contains(job_path)) pump([](Message&) {});
      return removed_.contains(job_path) || closed_;
    });
    if (const auto found = removed_.find(job_path); found != removed_.end()) return found->second;
    if (outcome == core::PollOutcome::ContextDone) return std::unexpected(*context.Err());
    if (closed_) return std::unexpected(closedError());
    return std::nullopt;
  }

 private:
  explicit ManagerConnection(DBusConnection* connection) : connection_(connection) {}

  static core::Error closedError() { return core::Error("connection closed by the service manager"); }

  // Moves pending traffic for up to one short wait, files JobRemoved signals and hands every
  // other message to `other`.
  template <class OnMessage>
  void pump(OnMessage&& other) {
    dbus_connection_read_write(connection_, kIoWaitMilliseconds);
    while (DBusMessage* raw = dbus_connection_pop_message(connection_)) {
      Message message(raw);
      if (dbus_message_is_signal(raw, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        closed_ = true;
      } else if (isJobRemoved(raw)) {
        fileJobRemoved(raw);
      } else {
        other(message);
      }
    }
  }

  // The match for the manager's job-removed signal. On a direct connection there is no bus
  // daemon to hold match rules: the manager sends its signals to every subscribed peer.
  static bool isJobRemoved(DBusMessage* message) {
    const char* sender = dbus_message_get_sender(message);
    return dbus_message_is_signal(message, kManagerInterface, "JobRemoved") &&
           dbus_message_has_path(message, kManagerPath) &&
           (sender == nullptr || std::string_view(sender) == kManagerName);
  }

  void fileJobRemoved(DBusMessage* message) {
    dbus_uint32_t id = 0;
    const char* job = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_OBJECT_PATH, &job, DBUS_TYPE_STRING,
                               &unit, DBUS_TYPE_STRING, &result, DBUS_TYPE_INVALID))
      return;
    removed_.insert_or_assign(job, JobEnd{id, result});
  }

  DBusConnection* connection_;
  bool closed_ = false;
  std::map<std::string, JobEnd> removed_;  // job path -> how it ended
};

// Reads the next text or object path of a record and steps past it.
std::string nextText(DBusMessageIter& field) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(&field, static_cast<void*>(&text));
  dbus_message_iter_next(&field);
  return text;
}

core::Result<UnitTable> readUnitTable(DBusMessage* reply) {
  if (!dbus_message_has_signature(reply, kUnitListSignature))
    return std::unexpected(core::Errorf("unexpected reply signature %q", dbus_message_get_signature(reply)));
  DBusMessageIter top;
  DBusMessageIter records;
  dbus_message_iter_init(reply, &top);
  dbus_message_iter_recurse(&top, &records);
  UnitTable table;
  for (; dbus_message_iter_get_arg_type(&records) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&records)) {
    DBusMessageIter field;
    dbus_message_iter_recurse(&records, &field);
    UnitStatus unit;
    unit.Name = nextText(field);
    unit.Description = nextText(field);
    unit.LoadState = nextText(field);
    unit.ActiveState = nextText(field);
    unit.SubState = nextText(field);
    unit.Followed = nextText(field);
    unit.Path = nextText(field);
    dbus_uint32_t job_id = 0;
    dbus_message_iter_get_basic(&field, static_cast<void*>(&job_id));
    dbus_message_iter_next(&field);
    unit.JobId = job_id;
    unit.JobType = nextText(field);
    unit.JobPath = nextText(field);
    std::string name = unit.Name;
    table.insert_or_assign(std::move(name), std::move(unit));
  }
  return table;
}

// Starts a job for `name` with `method` in mode "replace" and waits for its end. `action` is the
// verb of the messages ("restart", "stop").
core::Result<void> runJob(const core::Context& context, const char* method, std::string_view action,
                          std::string_view name, std::chrono::seconds limit) {
  auto connection = ManagerConnection::Open();
  if (!connection) return std::unexpected(connection.error());
  const auto failed = [&](const core::Error& cause) {
    return std::unexpected(core::Errorf("failed to %s %q: %w", action, name, cause));
  };
  // The manager reports job ends only to subscribers.
  if (auto subscribed = (*connection)->Call(context, "Subscribe"); !subscribed) return failed(subscribed.error());
  auto reply = (*connection)->Call(context, method, {std::string(name), "replace"});
  if (!reply) return failed(reply.error());
  const char* job_path = nullptr;
  if (!dbus_message_get_args(reply->get(), nullptr, DBUS_TYPE_OBJECT_PATH, &job_path, DBUS_TYPE_INVALID))
    return failed(core::Errorf("unexpected reply signature %q", dbus_message_get_signature(reply->get())));

  auto end = (*connection)->WaitJob(context, job_path, limit);
  if (!end) return failed(end.error());
  if (!end->has_value()) return failed(core::Errorf("time out after %d seconds", limit.count()));
  const JobEnd& job = **end;
  if (job.Result == "done") return {};
  if (action == "stop")
    return std::unexpected(core::Errorf("failed to stop %q systemd job %d return: %s", name, job.Id, job.Result));
  return std::unexpected(core::Errorf("failed to restart %q systemd job %d return: %q", name, job.Id, job.Result));
}

}  // namespace

core::Result<UnitTable> ListUnits(const core::Context& context) {
  auto connection = ManagerConnection::Open();
  if (!connection) return std::unexpected(connection.error());
  auto reply = (*connection)->Call(context, "ListUnits");
  if (!reply) return std::unexpected(core::Errorf("failed to list systemd units: %w", reply.error()));
  auto table = readUnitTable(reply->get());
  if (!table) return std::unexpected(core::Errorf("failed to list systemd units: %w", table.error()));
  return table;
}

core::Result<bool> IsUnitExist(const core::Context& context, std::string_view name) {
  auto units = ListUnits(context);
  if (!units) return std::unexpected(units.error());
  return units->contains(std::string(name));
}

core::Result<UnitStatus> GetUnitStatus(const core::Context& context, std::string_view name) {
  auto units = ListUnits(context);
  if (!units) return std::unexpected(units.error());
  const auto found = units->find(std::string(name));
  if (found == units->end()) return std::unexpected(core::Errorf("systemd unit %s not found", name));
  return found->second;
}

core::Result<void> Restart(const core::Context& context, std::string_view name, std::chrono::seconds limit) {
  auto exists = IsUnitExist(context, name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(core::Errorf("failed to restart %q: unit does not exist", name));
  return runJob(context, "RestartUnit", "restart", name, limit);
}

core::Result<void> Stop(const core::Context& context, std::string_view name, std::chrono::seconds limit) {
  auto exists = IsUnitExist(context, name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    logger::Get().Debugf("failed to stop %q: unit does not exist", name);
    return {};
  }
  return runJob(context, "StopUnit", "stop", name, limit);
}

}  // namespace mivra::host
