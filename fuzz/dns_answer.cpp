// Answers of DNS servers: a server on loopback answers every query with the input, under the query's own id,
// and the program asks it for an address and for an alias the way it checks a hostname.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "net/dns.h"
#include "support/fuzz_support.h"

using namespace mivra;

namespace {

// The largest answer one UDP datagram carries.
constexpr std::size_t kMaxDatagram = 65507;

// A DNS server on 127.0.0.1 that answers each query with the answer set last.
class LoopbackServer {
 public:
  LoopbackServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("loopback DNS server");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  [[nodiscard]] std::uint16_t Port() const { return port_; }

  // The bytes of every following answer; its first two are replaced by the query's id.
  void SetAnswer(std::string_view answer) {
    const std::lock_guard lock(mutex_);
    answer_.assign(answer.substr(0, kMaxDatagram));
  }

 private:
  void serve() {
    std::array<char, 512> query{};
    while (true) {
      sockaddr_storage client{};
      socklen_t length = sizeof(client);
      const ssize_t received =
          ::recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&client), &length);
      if (received < 2) continue;
      std::string answer;
      {
        const std::lock_guard lock(mutex_);
        answer = answer_;
      }
      std::copy_n(query.begin(), std::min<std::size_t>(2, answer.size()), answer.begin());
      (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string answer_;
};

LoopbackServer* server = nullptr;
std::string resolv_conf;

}  // namespace

// libldns 1.8.3 leaves records behind when it frees some of the packets it read (a plain C caller of
// ldns_wire2pkt loses them too), which the program cannot free. Whole stacks let the suppression name the
// library's record reader alone, so that a packet the program forgets to free is still reported.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:ldns_wire2rr\n"; }

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::QuietLogger();
  server = new LoopbackServer();
  resolv_conf = fuzz::WriteInputFile("nameserver 127.0.0.1\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server->SetAnswer(fuzz::Text(data, size));
  const net::DnsOptions options{.port = server->Port(), .timeout = std::chrono::seconds(10)};
  const core::Context context = core::Context::Background();
  (void)net::LookupHostIpv4(context, "127.0.0.1", "panel.example.test", options);
  (void)net::LookupCNAME(context, "panel.example.test", resolv_conf, options);
  return 0;
}
