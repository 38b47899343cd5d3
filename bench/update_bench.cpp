// Memory of a self-update: a 20 MB executable, bzip2-compressed, is decompressed while it streams
// into place, so the process's peak resident memory stays far below the file's size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/logger.h"
#include "net/http_server.h"
#include "support/scratch_dir.h"
#include "unit/net/net_test_support.h"
#include "unit/update/compression.h"
#include "update/self_update.h"

namespace mivra {
namespace {

constexpr std::size_t kFileBytes = 20 * 1024 * 1024;

// Pseudo-random bytes, half of them zeros and the rest of 15 values, which bzip2 shrinks to less
// than half, much as it does an executable.
std::string sampleExecutable() {
  std::string data(kFileBytes, '\0');
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(1, 15);
  for (char& c : data) c = static_cast<char>(random() % 2 == 0 ? 0 : byte(random));
  return data;
}

// A figure of /proc/self/status in KiB, e.g. "VmHWM" (peak resident memory) or "VmRSS".
long statusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Starts the peak resident memory afresh from the current one.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return clear.good();
}

// Serves the compressed sample at /installer over HTTPS from a child process, whose memory is not this one's.
class ForkedServer {
 public:
  explicit ForkedServer(const testing::TestIdentity& identity) {
    int ready[2];
    int stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      net::ServerOptions options;
      options.tls = net::TlsIdentity{identity.certificate_pem, identity.key_pem};
      const std::string body = testing::Bzip2(sampleExecutable());
      auto server = net::HttpServer::Start(std::move(options), [&body](const net::ServerRequest&) {
        return net::ServerResponse{200, {}, body};
      });
      if (!server) ::_exit(1);
      const std::string line = std::to_string((*server)->Port()) + " " + std::to_string(body.size()) + "\n";
      if (::write(ready[1], line.data(), line.size()) < 0) ::_exit(1);
      char byte = 0;
      while (::read(stop[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_fd_ = stop[1];
    char buffer[64] = {};
    const ssize_t length = ::read(ready[0], buffer, sizeof buffer - 1);
    ::close(ready[0]);
    if (length > 0) std::istringstream(std::string(buffer, static_cast<std::size_t>(length))) >> port_ >> body_bytes_;
  }
  ~ForkedServer() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] long BodyBytes() const { return body_bytes_; }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  long body_bytes_ = 0;
};

void BM_SelfUpdateBzip2PeakMemory(benchmark::State& state) {
  const testing::ScratchDir dir;
  if (auto opened = logger::Logger::Open(dir / "log", ::open("/dev/null", O_WRONLY | O_CLOEXEC)))
    logger::Install(std::move(*opened));
  const testing::TestIdentity ca = testing::MakeCa();
  const testing::ScopedEnv roots("SSL_CERT_FILE", testing::WriteFile(dir / "ca.pem", ca.certificate_pem));
  const ForkedServer server(testing::MakeCertificate("update server", "IP:127.0.0.1", &ca));
  if (server.Port() == 0) {
    state.SkipWithError("the server did not start");
    return;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/installer";
  const std::string executable = dir / "installer";
  const core::Context context = core::Context::Background();
  long peak = 0;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing::WriteFile(executable, "#!/bin/sh\n");
    const long before = statusKib("VmRSS");
    if (!resetPeak()) state.SkipWithError("cannot reset the peak resident memory");
    state.ResumeTiming();
    auto updated = update::SelfUpdate(context, "2.0.0", url, executable);
    state.PauseTiming();
    if (!updated) state.SkipWithError(updated.error().Message().c_str());
    if (std::filesystem::file_size(executable) != kFileBytes) state.SkipWithError("the new file has the wrong size");
    const long now = statusKib("VmHWM");
    peak = std::max(peak, now);
    growth = std::max(growth, now - before);
    state.ResumeTiming();
  }
  state.counters["file_KiB"] = static_cast<double>(kFileBytes / 1024);
  state.counters["compressed_KiB"] = static_cast<double>(server.BodyBytes() / 1024);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["peak_growth_KiB"] = static_cast<double>(growth);
}
BENCHMARK(BM_SelfUpdateBzip2PeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mivra
