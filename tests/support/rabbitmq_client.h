// The tests' own AMQP client connection to a private broker (support/rabbitmq_broker.h).
#pragma once

#include <amqp.h>
#include <amqp_ssl_socket.h>

#include "support/rabbitmq_broker.h"

namespace mivra::testing {

// Opens `state` as a client of `broker` over TLS (the broker's test certificate unchecked), logged in as its
// user with channel 1 open; whether all of it worked.
inline bool OpenBrokerClient(amqp_connection_state_t state, const RabbitBroker& broker) {
  amqp_socket_t* socket = amqp_ssl_socket_new(state);
  if (socket == nullptr) return false;
  amqp_ssl_socket_set_verify_peer(socket, 0);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  return amqp_socket_open(socket, "127.0.0.1", broker.Port()) == AMQP_STATUS_OK &&
         amqp_login(state, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, RabbitBroker::kUser,
                    RabbitBroker::kPassword)
                 .reply_type == AMQP_RESPONSE_NORMAL &&
         amqp_channel_open(state, 1) != nullptr;
}

}  // namespace mivra::testing
