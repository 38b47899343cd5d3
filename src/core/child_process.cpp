#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;

namespace mivra::core {
namespace {

// Longest pause between two checks of the context while waiting for output.
constexpr int kWakeMillis = 50;
// First and longest pause between two looks for the child's end once its output has closed.
constexpr auto kFirstReapPause = std::chrono::milliseconds(1);
constexpr auto kLongestReapPause = std::chrono::milliseconds(50);

// The program's path: as given when it holds a slash, else the first executable in an absolute
// directory of PATH. Empty and relative entries are skipped, so that neither an unset PATH nor a
// stray colon ever runs a program from the working directory.
Result<std::string> lookPath(const std::string& name) {
  const auto notFound = [&] {
    return Error(Sprintf("exec: %q: executable file not found in $PATH", name)).WithErrno(ENOENT);
  };
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return std::unexpected(notFound());
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    if (!dir.starts_with('/')) continue;
    const std::string candidate = std::string(dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::unexpected(notFound());
}

// The running program's environment followed by the extra entries; a later entry replaces
// an earlier one of the same name.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra_env) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) merged.emplace_back(*entry);
  for (const std::string& extra : extra_env) {
    // An entry without "=" names no variable: it is passed on as it is and replaces nothing.
    if (const std::size_t equals = extra.find('='); equals != std::string::npos) {
      const std::string_view name(extra.data(), equals + 1);
      std::erase_if(merged, [&](const std::string& entry) { return entry.starts_with(name); });
    }
    merged.push_back(extra);
  }
  return merged;
}

std::string signalName(int number) {
  const char* description = sigdescr_np(number);
  std::string name = description != nullptr ? description : "signal " + std::to_string(number);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child that exits before reading all of its input must not end this process: writes to
// its pipe fail with EPIPE instead. Children get the default disposition back.
void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(SystemError("pipe", errno));
  return Pipe{fds[0], fds[1]};
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const Context& context, const Command& command, const Input& input,
                                         const std::vector<std::string>& extra_env) {
  const std::string text = command.Text();
  auto out = makePipe();
  if (!out) return std::unexpected(Errorf("failed to get stdout pipe %q: %w", text, out.error()));
  auto err = makePipe();
  if (!err) {
    ::close(out->read), ::close(out->write);
    return std::unexpected(Errorf("failed to get stderr pipe: %q: %w", text, err.error()));
  }
  Pipe in;
  std::string input_text;
  std::optional<Error> failure;
  if (const auto* given = std::get_if<std::string>(&input)) {
    if (auto made = makePipe()) {
      in = *made;
      input_text = *given;
    } else {
      failure = made.error();
    }
  } else if (std::holds_alternative<std::monostate>(input)) {
    in.read = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in.read < 0) failure = SystemError("open /dev/null", errno);
  }
  auto path = lookPath(command.name);
  if (!path && !failure) failure = path.error();
  // A context that has already ended never lets the program start.
  if (auto ended = context.Err(); ended && !failure) failure = *ended;

  pid_t pid = -1;
  if (!failure) {
    ignoreBrokenPipes();
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in.read >= 0) posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
    std::vector<std::string> arguments = {command.name};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = mergedEnvironment(extra_env);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, path->c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) failure = SystemError("fork/exec " + *path, spawned);
  }
  closeFd(in.read);
  ::close(out->write);
  ::close(err->write);
  if (failure) {
    closeFd(in.write);
    ::close(out->read), ::close(err->read);
    return std::unexpected(Errorf("failed to start %q: %w", text, *failure));
  }
  return ChildProcess(pid, out->read, err->read, in.write, std::move(input_text));
}

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd, int in_fd, std::string input)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), in_fd_(in_fd), pending_input_(std::move(input)) {
  if (in_fd_ >= 0) ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      pending_input_(std::move(other.pending_input_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_status_(other.exit_status_) {}

ChildProcess::~ChildProcess() {
  closeFds();
  if (pid_ > 0 && !reaped_) {
    Kill();
    (void)Wait(Context::Background());
  }
}

void ChildProcess::closeFds() {
  closeFd(out_fd_);
  closeFd(err_fd_);
  closeFd(in_fd_);
}

bool ChildProcess::Drain(const Context& context, const std::function<bool(Stream, std::string_view)>& consume) {
  std::array<char, 65536> buffer{};
  if (in_fd_ >= 0 && pending_input_.empty()) closeFd(in_fd_);
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (context.Done()) {
      Kill();
      return false;
    }
    std::array<pollfd, 3> watched = {pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0},
                                     pollfd{in_fd_, POLLOUT, 0}};
    int timeout = kWakeMillis;
    if (auto deadline = context.Deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, kWakeMillis));
    }
    if (::poll(watched.data(), watched.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      Kill();
      return false;
    }
    if (watched[2].revents != 0) {
      const ssize_t written = ::write(in_fd_, pending_input_.data(), pending_input_.size());
      if (written > 0) pending_input_.erase(0, static_cast<std::size_t>(written));
      if (written < 0 && errno != EAGAIN && errno != EINTR) pending_input_.clear();
      if (pending_input_.empty()) closeFd(in_fd_);
    }
    for (auto [index, stream] : {std::pair{0, Stream::Out}, std::pair{1, Stream::Err}}) {
      if (watched[static_cast<std::size_t>(index)].revents == 0) continue;
      int& fd = stream == Stream::Out ? out_fd_ : err_fd_;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        closeFd(fd);
        continue;
      }
      if (!consume(stream, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        Kill();
        return false;
      }
    }
  }
  return true;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

std::optional<Error> ChildProcess::Wait(const Context& context) {
  closeFds();
  int raw = 0;
  auto pause = kFirstReapPause;
  for (bool killed = false;;) {
    const pid_t ended = ::waitpid(pid_, &raw, killed ? 0 : WNOHANG);
    if (ended == pid_) break;
    if (ended < 0 && errno != EINTR) return SystemError("wait", errno);
    // A child that closed or redirected its output may still run: the context's end kills it here too.
    if (ended == 0 && !context.SleepFor(pause)) {
      Kill();
      killed = true;
    }
    pause = std::min(pause * 2, kLongestReapPause);
  }
  reaped_ = true;
  if (WIFEXITED(raw)) {
    exit_status_ = WEXITSTATUS(raw);
    if (exit_status_ == 0) return std::nullopt;
    return Error("exit status " + std::to_string(exit_status_)).WithExitStatus(exit_status_);
  }
  exit_status_ = -1;
  return Error("signal: " + signalName(WTERMSIG(raw))).WithExitStatus(-1);
}

}  // namespace mivra::core
