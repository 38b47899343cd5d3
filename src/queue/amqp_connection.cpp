/*
 * Turns the blocking rabbitmq-c calls of one TLS connection into results that hold a value or an
 * error. Dial must succeed first, then OpenChannel, since the queue, publish and delivery calls
 * all name that one channel. Replies and status codes are judged by the two check overloads, which
 * also answer a close sent by the broker. They share open_ with Dial, Close and the destructor: it
 * says whether a closing handshake still makes sense. Received data is copied into strings before
 * the library can reuse its buffers.
 */
#include "queue/amqp_connection.h"

#include <amqp_ssl_socket.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>

#include <vector>

#include "core/go_format.h"
#include "net/tls_trust.h"

namespace mivra::queue {
namespace {

// The one channel of every connection.
constexpr amqp_channel_t kChannel = 1;

timeval toTimeval(std::chrono::milliseconds duration) {
  // The whole seconds are split off first because tv_usec must stay below one million: 1500 ms
  // becomes 1 s and 500000 us.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return {.tv_sec = seconds.count(), .tv_usec = std::chrono::microseconds(duration - seconds).count()};
}

// Copies by length, so the string outlives the library's buffer and may hold zero bytes.
std::string text(const amqp_bytes_t& bytes) { return {static_cast<const char*>(bytes.bytes), bytes.len}; }

// Borrows the string without copying, so `value` must outlive every use of the result. The cast is
// there only because amqp_bytes_t has a non-const pointer.
amqp_bytes_t bytes(const std::string& value) { return {value.size(), const_cast<char*>(value.data())}; }

// Why the broker closed the connection or the channel, from its close method.
std::string closeReason(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
    return core::Sprintf("connection closed by the broker: %d %s", close->reply_code, text(close->reply_text));
  }
  if (method.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
    return core::Sprintf("channel closed by the broker: %d %s", close->reply_code, text(close->reply_text));
  }
  if (method.id == AMQP_BASIC_CANCEL_METHOD) return "consumer cancelled by the broker";
  return core::Sprintf("unexpected method %s from the broker", amqp_method_name(method.id));
}

}  // namespace

core::Result<std::unique_ptr<AmqpConnection>> AmqpConnection::Dial(const DialOptions& options) {
  amqp_connection_state_t state = amqp_new_connection();
  if (state == nullptr) return std::unexpected(core::Error("failed to create an AMQP connection"));
  std::unique_ptr<AmqpConnection> connection(new AmqpConnection(state));
  // No socket is connected yet. With open_ false, an early return below lets the destructor free
  // the state without trying a closing handshake.
  connection->open_ = false;
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) return std::unexpected(core::Error("failed to create a TLS socket"));
  // The certificate is checked by our own verification on the context; the address dialled is
  // not the name the certificate carries.
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  auto* context = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  auto trust = net::TrustSystemRootsOrPinned(context, options.certificate_host, options.pinned_certificate_file);
  // If the set-up with the pinned certificate fails, the system roots alone are tried; Dial gives
  // up only when that fails too.
  if (!trust) trust = net::TrustSystemRoots(context, options.certificate_host);
  if (!trust) return std::unexpected(trust.error());

  const timeval timeout = toTimeval(options.timeout);
  // Both limits are set before the socket opens, because the TLS handshake and the login that
  // follow already wait on the broker.
  amqp_set_handshake_timeout(state, &timeout);
  amqp_set_rpc_timeout(state, &timeout);
  const int opened =
      amqp_socket_open_noblock(socket, options.address.c_str(), options.port, const_cast<timeval*>(&timeout));
  if (opened != AMQP_STATUS_OK) {
    return std::unexpected(core::Error(
        core::Sprintf("failed to connect to %s:%d: %s", options.address, options.port, amqp_error_string2(opened))));
  }
  // From here the socket is up, so a connection dropped later must be closed with a handshake. A
  // failed login can clear the flag again through check.
  connection->open_ = true;
  const amqp_rpc_reply_t login = amqp_login(state, "/", AMQP_DEFAULT_MAX_CHANNELS, AMQP_DEFAULT_FRAME_SIZE,
                                            static_cast<int>(options.heartbeat.count()), AMQP_SASL_METHOD_PLAIN,
                                            options.user.c_str(), options.password.c_str());
  if (auto checked = connection->check(login); !checked) {
    return std::unexpected(checked.error().Wrap("failed to log in to the broker"));
  }
  return connection;
}

AmqpConnection::~AmqpConnection() {
  // The handshake needs the state, so it comes before the destroy call. It is skipped after Close,
  // after a broker close and after a library error, each of which cleared open_.
  if (open_) amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(state_);
}

// Sorts a reply into success, no reply, library error or a close by the broker. Only the last
// leaves the switch by `break`, to be answered below before its reason is returned.
core::Result<void> AmqpConnection::check(const amqp_rpc_reply_t& reply) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      open_ = false;
      return std::unexpected(core::Error("the broker sent no reply"));
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return check(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    // The protocol expects a close to be confirmed, and connection methods travel on channel 0.
    // Clearing open_ keeps the destructor from starting a second close.
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    open_ = false;
  } else if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    // Only the channel has ended here, so open_ stays true and Close can still do the connection's
    // handshake.
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
  }
  return std::unexpected(core::Error(closeReason(reply.reply)));
}

// Any status but OK clears open_, a timeout included. NextDelivery therefore sorts out its
// ordinary timeouts before calling this.
core::Result<void> AmqpConnection::check(int status) {
  if (status == AMQP_STATUS_OK) return {};
  open_ = false;
  return std::unexpected(core::Error(amqp_error_string2(status)));
}

core::Result<void> AmqpConnection::OpenChannel() {
  // The returned pointer is not needed: amqp_get_rpc_reply reports how this last call went. The
  // same pattern serves BindQueue.
  amqp_channel_open(state_, kChannel);
  return check(amqp_get_rpc_reply(state_));
}

core::Result<std::string> AmqpConnection::DeclareQueue(const std::string& name,
                                                       const std::map<std::string, std::string>& arguments) {
  // The entries only borrow the keys and values of `arguments`, which outlives the declare call.
  // For example, "x-dead-letter-routing-key" with "expired-task" gives one entry whose value is 12
  // bytes long.
  std::vector<amqp_table_entry_t> entries;
  for (const auto& [key, value] : arguments) {
    amqp_table_entry_t entry{};
    entry.key = bytes(key);
    entry.value.kind = AMQP_FIELD_KIND_UTF8;
    entry.value.value.bytes = bytes(value);
    entries.push_back(entry);
  }
  // Taken after the loop, since push_back may move the entries and leave an earlier pointer
  // dangling.
  const amqp_table_t table{static_cast<int>(entries.size()), entries.data()};
  const amqp_queue_declare_ok_t* declared = amqp_queue_declare(state_, kChannel, bytes(name), /*passive=*/0,
                                                               /*durable=*/1, /*exclusive=*/0,
                                                               /*auto_delete=*/0, table);
  if (declared == nullptr) {
    // A null result carries no reason, so the last reply is asked for it. If that reply counts as
    // normal, there is no error() to read and a fixed text takes its place; Consume does the same.
    auto failure = check(amqp_get_rpc_reply(state_));
    return std::unexpected(failure ? core::Error("the broker confirmed no queue") : failure.error());
  }
  return text(declared->queue);
}

core::Result<void> AmqpConnection::BindQueue(const std::string& queue, const std::string& exchange,
                                             const std::string& key) {
  amqp_queue_bind(state_, kChannel, bytes(queue), bytes(exchange), bytes(key), amqp_empty_table);
  return check(amqp_get_rpc_reply(state_));
}

core::Result<std::string> AmqpConnection::Consume(const std::string& queue) {
  // With no_ack at 0 the broker keeps each delivery until Ack or Reject settles it, and puts
  // unsettled ones back in the queue when the channel ends.
  const amqp_basic_consume_ok_t* consuming =
      amqp_basic_consume(state_, kChannel, bytes(queue), amqp_empty_bytes,
                         /*no_local=*/0, /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  if (consuming == nullptr) {
    auto failure = check(amqp_get_rpc_reply(state_));
    return std::unexpected(failure ? core::Error("the broker confirmed no consumer") : failure.error());
  }
  return text(consuming->consumer_tag);
}

core::Result<void> AmqpConnection::Publish(const std::string& exchange, const std::string& key, const std::string& body,
                                           std::chrono::milliseconds expiration) {
  static const std::string kContentType = "text/plain";
  // A named string, because the properties only borrow its bytes until the publish call below.
  const std::string expiration_text = std::to_string(expiration.count());
  amqp_basic_properties_t properties{};
  // The library sends only those properties whose flag is set; filling in a field alone has no
  // effect.
  properties._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  properties.content_type = bytes(kContentType);
  properties.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  // The broker expects milliseconds as decimal text, so one minute goes out as "60000". Zero must
  // not be sent as "0", which would mean immediate expiry rather than no limit.
  if (expiration.count() > 0) {
    properties._flags |= AMQP_BASIC_EXPIRATION_FLAG;
    properties.expiration = bytes(expiration_text);
  }
  // Publishing has no reply in AMQP, so success means the message was written out. A refusal by
  // the broker, such as for an unknown exchange, arrives later as a channel close.
  return check(amqp_basic_publish(state_, kChannel, bytes(exchange), bytes(key), /*mandatory=*/0,
                                  /*immediate=*/0, &properties, bytes(body)));
}

core::Result<void> AmqpConnection::Ack(std::uint64_t delivery_tag, bool multiple) {
  // Tags count per channel, so this must be the connection that received the delivery. As with
  // Publish, no reply is awaited.
  return check(amqp_basic_ack(state_, kChannel, delivery_tag, multiple ? 1 : 0));
}

core::Result<void> AmqpConnection::Reject(std::uint64_t delivery_tag, bool requeue) {
  return check(amqp_basic_reject(state_, kChannel, delivery_tag, requeue ? 1 : 0));
}

core::Result<std::optional<Delivery>> AmqpConnection::NextDelivery(int wake_fd, std::chrono::milliseconds wait) {
  // Data the library has already read no longer makes the socket readable, so polling now could
  // sleep through a waiting delivery.
  if (!amqp_frames_enqueued(state_) && !amqp_data_in_buffer(state_)) {
    // Nothing is read from wake_fd here, so whoever owns it must drain it or later polls return at
    // once. The poll result is not needed: the short read below finds out what arrived.
    pollfd descriptors[] = {{amqp_get_sockfd(state_), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(descriptors, 2, static_cast<int>(wait.count()));
  }
  // A short limit rather than none, so that the library also notices a broker whose heartbeats stopped.
  timeval limit{.tv_sec = 0, .tv_usec = 1000};
  // Lets the library recycle memory of frames already handled; without it a long-running consumer
  // would keep growing.
  amqp_maybe_release_buffers(state_);
  amqp_envelope_t envelope{};
  const amqp_rpc_reply_t reply = amqp_consume_message(state_, &envelope, &limit, 0);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    Delivery delivery{text(envelope.consumer_tag), envelope.delivery_tag, envelope.redelivered != 0,
                      text(envelope.message.body)};
    // The envelope owns its memory only after a normal reply, so it is freed on this path alone,
    // once its strings have been copied.
    amqp_destroy_envelope(&envelope);
    return delivery;
  }
  if (reply.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return std::unexpected(check(reply).error());
  // Having nothing to read within 1 ms is the usual idle case. It skips check, which would mark
  // the connection as gone.
  if (reply.library_error == AMQP_STATUS_TIMEOUT) return std::nullopt;
  if (reply.library_error != AMQP_STATUS_UNEXPECTED_STATE) return std::unexpected(check(reply).error());

  // Something other than a delivery arrived: a close, a cancelled consumer, or a frame to skip.
  amqp_frame_t frame{};
  // The library leaves the unexpected frame queued, so it has to be taken out here or the next
  // call would meet it again.
  const int status = amqp_simple_wait_frame_noblock(state_, &frame, &limit);
  if (status == AMQP_STATUS_TIMEOUT) return std::nullopt;
  if (auto read = check(status); !read) return std::unexpected(read.error());
  if (frame.frame_type != AMQP_FRAME_METHOD) return std::nullopt;
  switch (frame.payload.method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD:
    case AMQP_CHANNEL_CLOSE_METHOD: {
      // Wrapped as a server exception so that check confirms the close and words the reason, just
      // as for a close that answers a call.
      const amqp_rpc_reply_t closed{AMQP_RESPONSE_SERVER_EXCEPTION, frame.payload.method, 0};
      return std::unexpected(check(closed).error());
    }
    case AMQP_BASIC_CANCEL_METHOD:
      // A cancel ends the consumer but not the connection, so open_ is left alone and no close is
      // confirmed.
      return std::unexpected(core::Error(closeReason(frame.payload.method)));
    default:
      return std::nullopt;
  }
}

core::Result<void> AmqpConnection::CloseChannel() {
  if (!open_) return std::unexpected(core::Error("connection is closed"));
  return check(amqp_channel_close(state_, kChannel, AMQP_REPLY_SUCCESS));
}

core::Result<void> AmqpConnection::Close() {
  if (!open_) return std::unexpected(core::Error("connection is closed"));
  auto closed = check(amqp_connection_close(state_, AMQP_REPLY_SUCCESS));
  // check clears the flag only on failure. Clearing it after success too stops the destructor from
  // closing again and makes a second Close return an error.
  open_ = false;
  return closed;
}

}  // namespace mivra::queue
