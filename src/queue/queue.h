// A durable queue on the stack's broker over a connection of its own, kept connected for the life of
// the object: declared and bound on every connection, its consumers registered again after a
// reconnection, and messages published to it through the configured exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "host/systemd.h"
#include "net/dns.h"

namespace mivra::queue {

// What a consumer learns about a delivery besides its body.
struct MessageMeta {
  bool Redelivered = false;  // the broker delivered the message before
};

// Acknowledges the delivery it was made for, and every earlier one with `multiple`; failures are logged.
using WrappedAck = std::function<void(bool multiple)>;
// Rejects the delivery it was made for, handing it back to the queue with `requeue`; failures are logged.
using WrappedReject = std::function<void(bool requeue)>;
// A message handler: the body, the delivery's acknowledgement and rejection, and its meta data.
using Consumer = std::function<void(const std::string& body, const WrappedAck& ack, const WrappedReject& reject,
                                    const MessageMeta& meta)>;
// Queue declaration arguments, all text values.
using QueueArgs = std::map<std::string, std::string>;

// Where the broker is and how patiently a queue talks to it.
struct QueueSettings {
  std::string host;                     // app.host: dialled through its address, and the name its certificate carries
  std::int64_t port = 5671;             // the broker's TLS port
  std::string user;                     // login name
  std::string password;                 // login password
  std::string exchange = "amq.direct";  // exchange of every binding and publication
  std::string certificate_file;         // the installation's certificate file, whose first certificate is accepted
  net::ResolverSources resolvers{std::string(net::kResolvConfPath),
                                 [] { return host::GetSystemdResolvers(); }};  // resolve `host`
  std::chrono::seconds heartbeat{10};                                          // heartbeat interval of every connection
  std::chrono::milliseconds retry_interval{1'000};                             // pause between connection attempts
  std::chrono::milliseconds send_wait{5'000};      // step of a Send waiting for a reconnection
  std::chrono::milliseconds dial_timeout{30'000};  // limit of one connection set-up and of each answer awaited
};

// The settings of the configuration's broker and certificate.
QueueSettings SettingsOf(const config::Config& conf);

// One queue with its connection, owned by one thread that alone talks to the broker.
class Queue {
 public:
  // Connects, then declares `name` (with `args`) and binds it under its own name, retrying every
  // retry interval without limit; fails only when `context` ends first.
  static core::Result<std::unique_ptr<Queue>> Init(const core::Context& context, const std::string& name,
                                                   const QueueArgs& args, QueueSettings settings);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Registers `consumer`: its deliveries are handed to it one at a time on a thread of its own, now
  // and after every reconnection; a failed registration is logged and forgets the consumer. A message
  // handed back by the broker because its acknowledgement was lost with a connection is acknowledged
  // without handling it again.
  void Consume(Consumer consumer);
  // Publishes `message` once, waiting while the queue reconnects; an expiration of zero sets none.
  // Failures are logged.
  void Send(const std::string& message, std::chrono::milliseconds expiration = {});
  // Closes the channel and the connection for good and waits for the consumers' handlers to end; a
  // handler may close its own queue, which must then outlive that handler.
  void Close();
  // The queue name the broker confirmed.
  [[nodiscard]] std::string Name() const;

  class State;

 private:
  explicit Queue(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mivra::queue
