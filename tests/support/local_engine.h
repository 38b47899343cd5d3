// The Docker engine of the docker tests (DOCKER_HOST, the bench engine under ctest), the small
// images they run, built with `docker import` from a busybox root on first use, and containers
// made for one test and removed after it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/exec.h"

namespace mivra::testing {

// A busybox root with a shell, nothing running.
inline constexpr const char* kBusyboxImage = "localhost/t-engine/busybox:latest";
// The API service: logs "api service running <VERSION>" and stays up; its `php artisan` plays the
// application's console. PHP_MODE=warn adds a deprecation warning on standard error to every
// command, PHP_MODE=empty makes every command print nothing.
inline constexpr const char* kApiImage = "localhost/t-engine/api:1.0.0";

// Whether missing peers fail the tests instead of skipping them.
inline bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Runs the docker command; its standard output, or a failure naming the command and its error output.
inline std::optional<std::string> Docker(const std::vector<std::string>& args, std::string* error = nullptr) {
  const core::CapturedRun run = core::Local().Capture(core::Context::Background().WithTimeout(std::chrono::minutes(2)),
                                                      core::Command{"docker", args});
  if (run.error) {
    if (error != nullptr) *error = core::Command{"docker", args}.Text() + ": " + run.std_err;
    return std::nullopt;
  }
  return run.std_out;
}

// Why the engine cannot serve the tests, or nothing when it answers and the images exist.
inline std::optional<std::string> EngineUnavailable() {
  const char* host = std::getenv("DOCKER_HOST");
  if (host == nullptr || *host == '\0')
    return "DOCKER_HOST is not set (start the bench: tests/tools/docker-bench start)";
  std::string error;
  if (!Docker({"version", "--format", "{{.Server.APIVersion}}"}, &error)) {
    return std::string("the engine at ") + host + " does not answer: " + error;
  }
  if (Docker({"image", "inspect", kBusyboxImage}) && Docker({"image", "inspect", kApiImage})) return std::nullopt;
  const std::string script = R"SH(set -e
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/root/bin" "$dir/root/tmp" "$dir/root/usr/local/bin"
cp /bin/busybox "$dir/root/bin/busybox"
for applet in $(/bin/busybox --list); do [ "$applet" = busybox ] || ln -s busybox "$dir/root/bin/$applet"; done
cat > "$dir/root/usr/local/bin/php" <<'PHP'
#!/bin/sh
[ "$1" = artisan ] || { echo "Could not open input file: $1" >&2; exit 1; }
[ "$PHP_MODE" = empty ] && exit 0
case "$2" in
  user:create) email=$(printf %s "$3" | base64 -d) || exit 1; printf 'pw-%s\n\n' "$email" ;;
  auth:link) printf 'https://panel.test/auth/once?user=%s&token=t1\n' "${3:-admin@panel.test}" ;;
  settings:uuid) [ -n "$3" ] || { echo "missing identifier" >&2; exit 1; }; printf %s "$3" > /tmp/uuid ;;
  updates:check) echo "no new updates" ;;
  computeResource:upgrade) echo "compute resources upgraded" ;;
  *) echo "Command \"$2\" is not defined." >&2; exit 1 ;;
esac
[ "$PHP_MODE" = warn ] && echo "PHP Deprecated: a deprecated call" >&2
exit 0
PHP
cat > "$dir/root/entry.sh" <<'ENTRY'
#!/bin/sh
echo "api service running ${VERSION:-1.0.0}"
exec sleep 2147483647
ENTRY
chmod 755 "$dir/root/usr/local/bin/php" "$dir/root/entry.sh"
tar -C "$dir/root" -cf "$dir/root.tar" .
docker import -c 'ENV PATH=/usr/local/bin:/bin' -c 'CMD ["/bin/sh"]' "$dir/root.tar" )SH" +
                             std::string(kBusyboxImage) + R"SH( >/dev/null
docker import -c 'ENV PATH=/usr/local/bin:/bin' -c 'CMD ["/entry.sh"]' "$dir/root.tar" )SH" +
                             std::string(kApiImage) + " >/dev/null\n";
  const core::CapturedRun built = core::Local().Capture(
      core::Context::Background().WithTimeout(std::chrono::minutes(2)), core::Command{"sh", {"-c", script}});
  if (built.error) return "failed to build the test images: " + built.error->Message() + ": " + built.std_err;
  return std::nullopt;
}

// Skips the test when the engine is missing, or fails it under CI=true.
#define MIVRA_REQUIRE_ENGINE()                                      \
  do {                                                              \
    if (auto unavailable = ::mivra::testing::EngineUnavailable()) { \
      if (::mivra::testing::InCi()) FAIL() << *unavailable;         \
      GTEST_SKIP() << *unavailable;                                 \
    }                                                               \
  } while (false)

// Containers of one test's stack, named like a swarm's tasks; all are removed at destruction.
class StackContainers {
 public:
  explicit StackContainers(std::string stack) : stack_(std::move(stack)) { removeAll(); }
  ~StackContainers() { removeAll(); }
  StackContainers(const StackContainers&) = delete;
  StackContainers& operator=(const StackContainers&) = delete;

  // The stack name, also the label value.
  [[nodiscard]] const std::string& Stack() const { return stack_; }
  // The full name of one of the stack's services: <stack>_<service>.
  [[nodiscard]] std::string Service(const std::string& service) const { return stack_ + "_" + service; }

  // Starts a container of the service from `image` (the image's command when `command` is empty);
  // `env` holds NAME=value entries. Returns its id, empty on failure (reported to the test).
  std::string Start(const std::string& service, const std::string& image, const std::vector<std::string>& command = {},
                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> args = {
        "run", "-d", "--name", taskName(service), "--label", "com.docker.stack.namespace=" + stack_};
    for (const std::string& entry : env) args.insert(args.end(), {"-e", entry});
    args.push_back(image);
    args.insert(args.end(), command.begin(), command.end());
    std::string error;
    auto id = Docker(args, &error);
    if (!id) ADD_FAILURE() << error;
    return id ? trimmed(*id) : "";
  }
  // Runs a container of the service until its command ends; returns its id.
  std::string Exited(const std::string& service, const std::vector<std::string>& command) {
    const std::string id = Start(service, kBusyboxImage, command);
    std::string error;
    if (!id.empty() && !Docker({"wait", id}, &error)) ADD_FAILURE() << error;
    return id;
  }

 private:
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string taskName(const std::string& service) {
    ++tasks_;
    return Service(service) + "." + std::to_string(tasks_) + ".task" + std::to_string(tasks_);
  }
  void removeAll() const {
    auto ids = Docker({"ps", "-aq", "--filter", "label=com.docker.stack.namespace=" + stack_});
    if (!ids || ids->empty()) return;
    std::vector<std::string> args = {"rm", "-f"};
    std::string id;
    for (const char c : *ids) {
      if (c != '\n') {
        id += c;
      } else if (!id.empty()) {
        args.push_back(id);
        id.clear();
      }
    }
    if (!id.empty()) args.push_back(id);
    Docker(args);
  }

  std::string stack_;
  int tasks_ = 0;
};

}  // namespace mivra::testing
