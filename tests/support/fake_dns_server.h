// A DNS server inside the test process: a loopback UDP port of its own, answers made with ldns.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/go_format.h"

namespace mivra::testing {

using Wire = std::vector<std::uint8_t>;

// A query as the server saw it.
struct SeenQuery {
  std::uint16_t id = 0;
  std::string text;  // "<name> <class> <type>", plus " rd" when recursion was desired
};

// A DNS server on a loopback UDP port of its own that replies to each query with the
// datagrams `reply` makes (none: it stays silent).
class FakeDnsServer {
 public:
  using Reply = std::function<std::vector<Wire>(const ldns_pkt& query)>;

  FakeDnsServer(const std::string& address, Reply reply) : reply_(std::move(reply)) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.find(':') != std::string::npos) {
      auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
      ipv6->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &ipv6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
      ipv4->sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &ipv4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    fd_ = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket on " << address << ": " << std::strerror(errno);
      return;
    }
    port_ = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  }
  ~FakeDnsServer() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::vector<SeenQuery> Queries() const {
    const std::lock_guard lock(mutex_);
    return queries_;
  }

 private:
  void serve(const std::stop_token& stop) {
    std::array<std::uint8_t, 65535> buffer{};
    while (!stop.stop_requested()) {
      pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&waiting, 1, 20) <= 0) continue;
      sockaddr_storage peer{};
      socklen_t length = sizeof(peer);
      const ssize_t received =
          ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &length);
      ldns_pkt* query = nullptr;
      if (received <= 0 || ldns_wire2pkt(&query, buffer.data(), static_cast<std::size_t>(received)) != LDNS_STATUS_OK) {
        continue;
      }
      const ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(query), 0);
      char* name = ldns_rdf2str(ldns_rr_owner(question));
      char* klass = ldns_rr_class2str(ldns_rr_get_class(question));
      char* type = ldns_rr_type2str(ldns_rr_get_type(question));
      {
        const std::lock_guard lock(mutex_);
        queries_.push_back(
            {ldns_pkt_id(query), core::Sprintf("%s %s %s%s", name, klass, type, ldns_pkt_rd(query) ? " rd" : "")});
      }
      std::free(name);
      std::free(klass);
      std::free(type);
      for (const Wire& datagram : reply_(*query)) {
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
      }
      ldns_pkt_free(query);
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<SeenQuery> queries_;
  std::jthread thread_;
};

// What the in-test server puts into an answer.
struct AnswerSpec {
  explicit AnswerSpec(std::vector<std::string> answer_records = {}, ldns_pkt_rcode code = LDNS_RCODE_NOERROR)
      : answer(std::move(answer_records)), rcode(code) {}

  std::vector<std::string> answer;  // zone-file lines of the answer section
  ldns_pkt_rcode rcode;
  std::vector<std::string> authority;  // zone-file lines of the authority section
  bool authoritative = false;
  std::uint16_t id_offset = 0;  // added to the query's id
};

// The wire form of an answer to `query`.
inline Wire DnsAnswer(const ldns_pkt& query, const AnswerSpec& spec) {
  ldns_pkt* response = ldns_pkt_new();
  ldns_pkt_set_id(response, static_cast<std::uint16_t>(ldns_pkt_id(&query) + spec.id_offset));
  ldns_pkt_set_qr(response, true);
  ldns_pkt_set_aa(response, spec.authoritative);
  ldns_pkt_set_rd(response, ldns_pkt_rd(&query));
  ldns_pkt_set_ra(response, true);
  ldns_pkt_set_rcode(response, spec.rcode);
  ldns_pkt_push_rr(response, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(&query), 0)));
  for (const auto& [section, records] :
       {std::pair{LDNS_SECTION_ANSWER, &spec.answer}, std::pair{LDNS_SECTION_AUTHORITY, &spec.authority}}) {
    for (const std::string& text : *records) {
      ldns_rr* record = nullptr;
      EXPECT_EQ(ldns_rr_new_frm_str(&record, text.c_str(), 0, nullptr, nullptr), LDNS_STATUS_OK) << text;
      ldns_pkt_push_rr(response, section, record);
    }
  }
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(ldns_pkt2wire(&data, response, &size), LDNS_STATUS_OK);
  Wire wire(data, data + size);
  std::free(data);
  ldns_pkt_free(response);
  return wire;
}

// A reply of one answer.
inline FakeDnsServer::Reply Answering(AnswerSpec spec) {
  return [spec](const ldns_pkt& query) { return std::vector<Wire>{DnsAnswer(query, spec)}; };
}

// A server that never answers.
inline std::vector<Wire> Silent(const ldns_pkt&) { return {}; }

// A reply of one A record for each fully qualified name of `addresses` ("web.nxt.test." to its
// address), and NXDOMAIN for any other name.
inline FakeDnsServer::Reply AnsweringAddresses(std::map<std::string, std::string> addresses) {
  return [addresses = std::move(addresses)](const ldns_pkt& query) {
    char* owner = ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(&query), 0)));
    const std::string name(owner);
    std::free(owner);
    const auto found = addresses.find(name);
    if (found == addresses.end()) return std::vector<Wire>{DnsAnswer(query, AnswerSpec({}, LDNS_RCODE_NXDOMAIN))};
    return std::vector<Wire>{DnsAnswer(query, AnswerSpec({name + " 60 IN A " + found->second}))};
  };
}

}  // namespace mivra::testing
