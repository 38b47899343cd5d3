// One AMQP 0-9-1 connection over TLS with a single channel, its blocking library calls turned into
// errors as values. Not thread-safe: one thread owns each connection.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace mivra::queue {

// Where and how the broker is dialled.
struct DialOptions {
  std::string address;                        // the address dialled
  std::uint16_t port = 0;                     // the broker's TLS port
  std::string user;                           // login name
  std::string password;                       // login password
  std::string certificate_host;               // the name the certificate must carry under the system roots
  std::string pinned_certificate_file;        // its first certificate is also accepted, byte for byte
  std::chrono::seconds heartbeat{10};         // heartbeat interval asked of the broker
  std::chrono::milliseconds timeout{30'000};  // limit of the set-up and of every answer awaited
};

// One message handed to a consumer of this connection.
struct Delivery {
  std::string consumer_tag;        // the consumer it is for
  std::uint64_t delivery_tag = 0;  // what acknowledges or rejects it on this connection
  bool redelivered = false;        // the broker delivered it before
  std::string body;                // the message text
};

// An open connection; closed with a handshake when destroyed, unless it is already gone.
class AmqpConnection {
 public:
  // Connects, checks the broker's certificate and logs in.
  static core::Result<std::unique_ptr<AmqpConnection>> Dial(const DialOptions& options);
  ~AmqpConnection();
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;

  // Opens the channel that every other call uses.
  core::Result<void> OpenChannel();
  // Declares a durable, shared, kept queue; returns the name the broker confirmed.
  core::Result<std::string> DeclareQueue(const std::string& name, const std::map<std::string, std::string>& arguments);
  // Binds `queue` to `exchange` under the routing key `key`.
  core::Result<void> BindQueue(const std::string& queue, const std::string& exchange, const std::string& key);
  // Starts a consumer of `queue` with manual acknowledgement; returns the tag the broker chose.
  core::Result<std::string> Consume(const std::string& queue);
  // Publishes a persistent text/plain message; an expiration of zero sets none.
  core::Result<void> Publish(const std::string& exchange, const std::string& key, const std::string& body,
                             std::chrono::milliseconds expiration);
  // Acknowledges a delivery, and every earlier one with `multiple`.
  core::Result<void> Ack(std::uint64_t delivery_tag, bool multiple);
  // Rejects a delivery, handing it back to the queue with `requeue`.
  core::Result<void> Reject(std::uint64_t delivery_tag, bool requeue);
  // The next delivery, or none once `wait` has passed or `wake_fd` is readable; keeps the heartbeats going.
  // An error means the connection is gone and says why.
  core::Result<std::optional<Delivery>> NextDelivery(int wake_fd, std::chrono::milliseconds wait);
  // Closes the channel with a handshake.
  core::Result<void> CloseChannel();
  // Closes the connection with a handshake.
  core::Result<void> Close();

 private:
  explicit AmqpConnection(amqp_connection_state_t state) : state_(state) {}
  // The reply as an error, answering a close from the broker; nothing for a normal reply.
  core::Result<void> check(const amqp_rpc_reply_t& reply);
  // A library status as an error; a failed status leaves the connection unusable.
  core::Result<void> check(int status);

  amqp_connection_state_t state_;
  bool open_ = true;  // the connection can still be closed with a handshake
};

}  // namespace mivra::queue
