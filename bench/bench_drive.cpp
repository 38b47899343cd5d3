// One operation of the installer per process, for bench/run to time and measure against the command an
// operator would use instead:
//
//   bench_drive copy <source> <target>               the backup's tree copy into a new directory
//   bench_drive serve <cert.pem> <key.pem> <file>    serves <file> over HTTPS on 127.0.0.1, prints the port,
//                                                    runs until SIGTERM
//   bench_drive self-update <url> <executable>       downloads, decodes and swaps in a new executable
//   bench_drive exec <container> <command>...        one command through the Engine API
//   bench_drive pull <reference>...                  the references pulled in parallel
//
// The log goes to /tmp/mivra-bench/log; failures print their message and exit 1.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/file_tree.h"
#include "core/logger.h"
#include "docker/containers.h"
#include "docker/images.h"
#include "net/http_server.h"
#include "update/self_update.h"

namespace mivra {
namespace {

constexpr const char* kLogDir = "/tmp/mivra-bench/log";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

core::Result<void> copy(const std::string& source, const std::string& target) {
  if (auto made = core::CreateIfNotExists(target, 0755); !made) return made;
  return core::CopyDirectory(source, target);
}

// Serves `file` at every path until SIGTERM or SIGINT.
core::Result<void> serve(const std::string& certificate, const std::string& key, const std::string& file) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's threads start, so they inherit it
  net::ServerOptions options;
  options.tls = net::TlsIdentity{readFile(certificate), readFile(key)};
  const std::string body = readFile(file);
  auto server = net::HttpServer::Start(std::move(options), [&body](const net::ServerRequest&) {
    return net::ServerResponse{200, {}, body};
  });
  if (!server) return std::unexpected(server.error());
  std::cout << (*server)->Port() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  return (*server)->Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(5)));
}

core::Result<void> exec(const std::string& container, const std::vector<std::string>& command) {
  auto ran = docker::ExecResponse(core::Context::Background(), container, command);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

core::Result<void> run(const std::vector<std::string>& args) {
  const std::string operation = args.empty() ? "" : args[0];
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (operation == "copy" && rest.size() == 2) return copy(rest[0], rest[1]);
  if (operation == "serve" && rest.size() == 3) return serve(rest[0], rest[1], rest[2]);
  if (operation == "self-update" && rest.size() == 2) {
    return update::ReplaceExecutable(core::Context::Background(), rest[0], rest[1]);
  }
  if (operation == "exec" && rest.size() >= 2) return exec(rest[0], {rest.begin() + 1, rest.end()});
  if (operation == "pull" && !rest.empty()) return docker::PullImages(core::Context::Background(), rest);
  return std::unexpected(
      core::Error("usage: bench_drive copy|serve|self-update|exec|pull <arguments> (see its source)"));
}

}  // namespace
}  // namespace mivra

int main(int argc, char** argv) {
  using namespace mivra;
  if (auto made = core::CreateIfNotExists(kLogDir, 0755); !made) {
    std::cerr << made.error().Message() << "\n";
    return 1;
  }
  if (auto opened = logger::Logger::Open(kLogDir, ::open("/dev/null", O_WRONLY | O_CLOEXEC))) {
    logger::Install(std::move(*opened));
  }
  auto done = run(std::vector<std::string>(argv + 1, argv + argc));
  if (!done) {
    std::cerr << done.error().Message() << "\n";
    return 1;
  }
  return 0;
}
