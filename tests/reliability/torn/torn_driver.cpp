// Repeats one of the program's file-replacing operations on a scratch directory, as the program does it,
// so that a test can kill it at any moment and look at what it leaves:
//
//   torn_driver config <dir> ...      loads <dir>/config.yml, counts its generation up and saves it
//   torn_driver executable <dir> ...  replaces <dir>/installer with the version stub of the next generation
//   torn_driver backup <dir> ...      backs up the trees under <dir>/source into <dir>/backup, rotating
//                                     the backups of three versions
//
// followed by a count of operations (0: until killed), or by "workers": then each line "start" on
// standard input forks a worker process that repeats the operation until killed, prints "worker <pid>",
// waits for the worker to end and prints "ended <wait status>". A worker holds nothing from an earlier
// one: it reads everything from the directory, as a new run of the program would, and costs no start of
// an instrumented executable. After each operation "done <generation>" is printed (a backup's generation
// is the moment it was taken at). The first operation creates what is missing. Failures go to standard
// error with exit status 1.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_file.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "reliability/torn/torn_layout.h"
#include "update/backup.h"
#include "update/self_update.h"

namespace mivra::torn {
namespace {

// Reads a whole number from `text`; nothing when it is not one.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The bytes of a string handed over as a download.
class StringSource final : public update::ByteSource {
 public:
  explicit StringSource(std::string content) : content_(std::move(content)) {}
  core::Result<std::size_t> Read(std::span<char> buffer) override {
    const std::size_t count = std::min(buffer.size(), content_.size() - offset_);
    std::memcpy(buffer.data(), content_.data() + offset_, count);
    offset_ += count;
    return count;
  }

 private:
  std::string content_;
  std::size_t offset_ = 0;
};

// One operation; returns the generation it wrote.
using Operation = std::function<core::Result<std::int64_t>()>;

// Loads the configuration (a new one the first time), moves its generation on by one and saves it.
Operation saveConfig(const std::string& dir) {
  return [path = dir + "/" + std::string(kConfigName)]() -> core::Result<std::int64_t> {
    const bool saved_before = core::PathExists(path);
    auto config = saved_before ? config::ReadConfig(path) : config::NewConfig();
    if (!config) return std::unexpected(config.error());
    const auto current = saved_before ? ConfigGeneration(*config) : std::optional<std::int64_t>(0);
    if (!current) return std::unexpected(core::Errorf("%s names no generation", path));
    const std::int64_t generation = *current + 1;
    SetConfigGeneration(*config, generation);
    if (auto saved = config::SaveConfig(path, *config); !saved) return std::unexpected(saved.error());
    return generation;
  };
}

// Replaces the executable (the version stub of generation 0 the first time) with the next generation.
Operation replaceExecutable(const std::string& dir) {
  return [path = dir + "/" + std::string(kExecutableName)]() -> core::Result<std::int64_t> {
    auto stub = core::ReadFile(VERSION_STUB_PATH);
    if (!stub) return std::unexpected(stub.error());
    if (!core::PathExists(path)) {
      if (auto first = core::WriteFileAtomic(path, 0755, ExecutableOf(*stub, 0)); !first)
        return std::unexpected(first.error());
    }
    auto installed = core::ReadFile(path);
    if (!installed) return std::unexpected(installed.error());
    const auto current = ExecutableGeneration(*stub, *installed);
    if (!current) return std::unexpected(core::Errorf("%s is no generation of the version stub", path));
    const std::int64_t next = *current + 1;
    auto replaced = update::InstallExecutable(core::Context::Background(),
                                              std::make_unique<StringSource>(ExecutableOf(*stub, next)), path);
    if (!replaced) return std::unexpected(replaced.error());
    return next;
  };
}

// Takes the next backup of the source trees. The clock moves on by one second per backup, and its next
// moment is saved before the backup starts, so that no two backups are ever taken at the same moment.
Operation takeBackup(const std::string& dir) {
  return [dir, clock = dir + "/clock"]() -> core::Result<std::int64_t> {
    std::int64_t moment = kFirstBackupMoment;
    if (core::PathExists(clock)) {
      auto saved = core::ReadFile(clock);
      if (!saved) return std::unexpected(saved.error());
      const auto parsed = parseNumber(*saved);
      if (!parsed) return std::unexpected(core::Errorf("%s holds no moment: %q", clock, *saved));
      moment = *parsed;
    }
    if (auto ticked = core::WriteFileAtomic(clock, 0644, std::to_string(moment + 1)); !ticked)
      return std::unexpected(ticked.error());
    if (auto backed_up = update::BackupOf(BackupConfig(dir), BackupVersion(moment), moment); !backed_up)
      return std::unexpected(backed_up.error());
    return moment;
  };
}

// Runs `operation` `count` times (0: until killed), printing "done <generation>" after each.
int repeat(const std::string& name, const Operation& operation, std::int64_t count) {
  for (std::int64_t done = 0; count == 0 || done < count; ++done) {
    auto generation = operation();
    if (!generation) {
      (void)core::WriteAll(STDERR_FILENO, name + ": " + generation.error().Message() + "\n");
      return 1;
    }
    if (!core::WriteAll(STDOUT_FILENO, core::Sprintf("done %d\n", *generation))) return 1;
  }
  return 0;
}

// Starts a worker repeating `operation` for each "start" read on standard input, until its end.
int serveWorkers(const std::string& name, const Operation& operation) {
  std::string input;
  char chunk[64];
  for (;;) {
    const std::size_t end = input.find('\n');
    if (end == std::string::npos) {
      const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return 0;
      input.append(chunk, static_cast<std::size_t>(count));
      continue;
    }
    const std::string command = input.substr(0, end);
    input.erase(0, end + 1);
    if (command != "start") return 2;
    const pid_t worker = ::fork();
    if (worker < 0) return 1;
    if (worker == 0) ::_exit(repeat(name, operation, 0));
    if (!core::WriteAll(STDOUT_FILENO, core::Sprintf("worker %d\n", worker))) return 1;
    int status = 0;
    while (::waitpid(worker, &status, 0) < 0) {
      if (errno != EINTR) return 1;
    }
    if (!core::WriteAll(STDOUT_FILENO, core::Sprintf("ended %d\n", status))) return 1;
  }
}

int run(int argc, char** argv) {
  const std::string name = argc == 4 ? argv[1] : "";
  Operation operation;
  if (name == "config") operation = saveConfig(argv[2]);
  if (name == "executable") operation = replaceExecutable(argv[2]);
  if (name == "backup") operation = takeBackup(argv[2]);
  const std::string_view last = argc == 4 ? argv[3] : "";
  const auto count = parseNumber(last);
  if (!operation || (last != "workers" && (!count || *count < 0))) {
    std::fputs("usage: torn_driver config|executable|backup <dir> <count>|workers\n", stderr);
    return 2;
  }
  logger::Install(logger::Logger::TerminalOnly(STDERR_FILENO));
  // No configuration names a registry alias, whose lookup would leave the machine.
  ::setenv("MIVRA_REGISTRY_ALIAS", "", 1);
  return last == "workers" ? serveWorkers(name, operation) : repeat(name, operation, *count);
}

}  // namespace
}  // namespace mivra::torn

int main(int argc, char** argv) { return mivra::torn::run(argc, argv); }
