// Kills the torn-write driver's workers with SIGKILL at random moments of saving the configuration,
// replacing the executable and taking a backup, and checks after every kill that the file or backup in use
// is whole and that the next worker, and at the end a new run of the driver, still succeed. Each kill comes a random
// part of the time of one operation after the first operation of a run, so that kills land all over the next one
// whatever the machine's speed; the parts come from a seed that each test prints. MIVRA_TORN_SEED replays one and
// MIVRA_TORN_RUNS changes the number of kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "core/exec.h"
#include "core/files.h"
#include "core/go_format.h"
#include "reliability/torn/torn_layout.h"
#include "support/files.h"
#include "support/scratch_dir.h"

extern char** environ;

namespace mivra::torn {
namespace {

namespace fs = std::filesystem;

// The line the version stub prints for -version.
const std::string kStubVersionLine = R"({"Version":"1.2.0","CommitHash":"stub","BuildNumber":"1","Date":"2024-01-01"})"
                                     "\n";

// A number from the environment variable `name`, else `otherwise`.
std::uint64_t numberFromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// The number after `word` and a blank in `line`, if it reads so.
std::optional<std::int64_t> numberAfter(std::string_view word, const std::string& line) {
  if (!line.starts_with(word) || line.size() <= word.size() + 1 || line[word.size()] != ' ') return std::nullopt;
  return std::stoll(line.substr(word.size() + 1));
}

// The driver started on an operation, a directory and its last argument (a count or "workers"), its
// standard input and output connected to pipes and its standard error appended to a log.
class Driver {
 public:
  Driver(const std::string& operation, const std::string& dir, const std::string& log, const std::string& last) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv{const_cast<char*>(TORN_DRIVER_PATH), const_cast<char*>(operation.c_str()),
                            const_cast<char*>(dir.c_str()), const_cast<char*>(last.c_str()), nullptr};
    if (::posix_spawn(&pid_, TORN_DRIVER_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
  }
  ~Driver() {
    if (worker_ > 0) ::kill(worker_, SIGKILL);
    if (input_ >= 0) ::close(input_);  // the driver ends at the end of its input
    if (pid_ > 0) Wait();
    if (output_ >= 0) ::close(output_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Has the driver start a worker and returns the generation of its first operation; nothing when the
  // worker or the driver ended first.
  std::optional<std::int64_t> StartWorker() {
    (void)core::WriteAll(input_, "start\n");
    std::optional<std::int64_t> first;
    while (worker_ <= 0 || !first) {
      const auto line = NextLine();
      if (!line || line->starts_with("ended")) {
        worker_ = -1;
        return std::nullopt;
      }
      if (const auto pid = numberAfter("worker", *line)) worker_ = static_cast<pid_t>(*pid);
      if (const auto done = numberAfter("done", *line)) first = *done;
    }
    return first;
  }

  // What a worker reported until it ended.
  struct Ended {
    std::int64_t done;  // the last generation reported done
    int status;         // the worker's wait status
  };
  // Kills the worker with SIGKILL and reads what it reported after `done` until it ended; nothing when
  // the driver's output ended first.
  std::optional<Ended> KillWorker(std::int64_t done) {
    ::kill(std::exchange(worker_, -1), SIGKILL);
    for (auto line = NextLine(); line; line = NextLine()) {
      if (const auto later = numberAfter("done", *line)) done = *later;
      if (const auto status = numberAfter("ended", *line)) return Ended{done, static_cast<int>(*status)};
    }
    return std::nullopt;
  }

  // The next line the driver or its worker printed; nothing once the output ends.
  std::optional<std::string> NextLine() {
    for (;;) {
      if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      char chunk[256];
      const ssize_t count = output_ < 0 ? 0 : ::read(output_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Waits for the driver to end and returns its wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  pid_t worker_ = -1;  // the running worker's
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// Checks what a killed operation left in the scratch directory, given the last generation it reported
// done; returns the generation found, or a failure.
using Check = std::function<std::expected<std::int64_t, std::string>(const std::string& dir, std::int64_t done)>;

// One operation of the driver and what may be found after killing it.
struct Operation {
  std::string name;  // the driver's operation
  bool consecutive;  // a new run writes exactly the generation after the one found
  Check check;       // what must hold after a kill
  std::function<void(const std::string& dir)> tidy = [](const std::string&) {};  // bounds the disk use
};

// "found generation <found> after <done> was reported done", or nothing when found is done or the next.
std::optional<std::string> notOldOrNew(std::int64_t found, std::int64_t done) {
  if (found == done || found == done + 1) return std::nullopt;
  return core::Sprintf("found generation %d after %d was reported done", found, done);
}

std::expected<std::int64_t, std::string> checkConfig(const std::string& dir, std::int64_t done) {
  const std::string path = dir + "/" + std::string(kConfigName);
  auto config = config::ReadConfig(path);
  if (!config) return std::unexpected("the configuration does not parse: " + config.error().Message());
  const auto generation = ConfigGeneration(*config);
  if (!generation) return std::unexpected("the configuration mixes generations:\n" + testing::ReadFile(path));
  if (auto wrong = notOldOrNew(*generation, done)) return std::unexpected(*wrong);
  if (const fs::perms mode = fs::status(path).permissions(); mode != fs::perms(0640))
    return std::unexpected(core::Sprintf("the configuration has mode %o", static_cast<unsigned>(mode)));
  return *generation;
}

std::expected<std::int64_t, std::string> checkExecutable(const std::string& dir, std::int64_t done) {
  const std::string path = dir + "/" + std::string(kExecutableName);
  const core::CapturedRun ran = core::Local().Capture(core::Context::Background(), core::Command{path, {"-version"}});
  if (ran.error) return std::unexpected("the executable does not run: " + ran.error->Message());
  if (ran.std_out != kStubVersionLine) return std::unexpected("the executable printed " + ran.std_out);
  const auto generation = ExecutableGeneration(testing::ReadFile(VERSION_STUB_PATH), testing::ReadFile(path));
  if (!generation) return std::unexpected(std::string("the executable is no whole generation of the stub"));
  if (auto wrong = notOldOrNew(*generation, done)) return std::unexpected(*wrong);
  // The new file of the killed replacement may be left, but the next replacement removes it.
  const std::string left_prefix = "." + std::string(kExecutableName) + ".new.";
  const auto left = std::ranges::count_if(fs::directory_iterator(dir), [&](const fs::directory_entry& entry) {
    return entry.path().filename().string().starts_with(left_prefix);
  });
  if (left > 1) return std::unexpected(core::Sprintf("%d new files of killed replacements are left", left));
  return *generation;
}

// Each path under `root` with what it is: "dir", "link <target>" or "file <mode> <content>".
std::map<std::string, std::string> describeTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      tree[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      tree[name] = "dir";
    } else {
      tree[name] = core::Sprintf("file %o ", static_cast<unsigned>(entry.status().permissions())) +
                   testing::ReadFile(entry.path());
    }
  }
  return tree;
}

// The directory of the backups of the version backed up at `moment`.
std::string versionDir(const std::string& dir, std::int64_t moment) { return dir + "/backup/" + BackupVersion(moment); }

// The backup `latest` names in `version_dir`; nothing without a link.
std::optional<fs::path> latestOf(const std::string& version_dir) {
  std::error_code failure;
  fs::path target = fs::read_symlink(version_dir + "/latest", failure);
  if (failure) return std::nullopt;
  return target;
}

// Every `latest` names a whole backup. The one of the backup reported last names that backup, unless
// the next backup (of another version) has linked its own already or is rotating that version away.
std::expected<std::int64_t, std::string> checkBackup(const std::string& dir, std::int64_t done) {
  const auto source = describeTree(dir + "/" + std::string(kBackupSourceName));
  for (const auto& version : fs::directory_iterator(dir + "/backup")) {
    const auto target = latestOf(version.path().string());
    if (target && describeTree(*target) != source)
      return std::unexpected("latest names an incomplete backup: " + target->string());
  }
  const auto next_dir = versionDir(dir, done + 1);
  if (latestOf(next_dir) == fs::path(next_dir + "/" + core::FormatRfc3339(done + 1))) return done + 1;
  const auto done_dir = versionDir(dir, done);
  const auto target = latestOf(done_dir);
  if (!target || *target == fs::path(done_dir + "/" + core::FormatRfc3339(done))) return done;
  return std::unexpected(
      core::Sprintf("latest names %q after %q was reported done", target->string(), core::FormatRfc3339(done)));
}

// Removes the backups older than the one `latest` names in each version, which no check looks at again.
void removeOlderBackups(const std::string& dir) {
  for (const auto& version : fs::directory_iterator(dir + "/backup")) {
    const auto target = latestOf(version.path().string());
    if (!target) continue;
    for (const auto& entry : fs::directory_iterator(version.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("latest") && name < target->filename().string()) fs::remove_all(entry.path());
    }
  }
}

// The trees a backup copies: files of a few sizes, a nested directory, a symbolic link, modes.
void writeBackupSources(const std::string& dir) {
  const fs::path source = dir + "/" + std::string(kBackupSourceName);
  fs::create_directories(source / "bin");
  fs::create_directories(source / "config");
  fs::create_directories(source / "certs/keys");
  std::string program;
  for (int i = 0; program.size() < 256 * 1024; ++i) program += core::Sprintf("%08d", i);
  testing::WriteFile(source / "bin/installer", program);
  fs::permissions(source / "bin/installer", fs::perms(0755));
  testing::WriteFile(source / "config/config.yml", "app:\n  host: mivra.example.com\n");
  testing::WriteFile(source / "certs/cert.crt", std::string(4096, 'c'));
  testing::WriteFile(source / "certs/keys/priv.key", std::string(3000, 'k'));
  fs::permissions(source / "certs/keys/priv.key", fs::perms(0600));
  fs::create_symlink("cert.crt", source / "certs/current.crt");
}

// The last part of the driver's log, to show with a failure.
std::string logTail(const std::string& log) {
  const std::string text = testing::ReadFile(log);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

class TornWriteTest : public ::testing::Test {
 protected:
  // Starts a worker of `operation` and kills it, again and again, checking what each kill leaves, then
  // lets a new run of the driver end by itself.
  void killRepeatedly(const Operation& operation) {
    const std::uint64_t seed = numberFromEnvironment("MIVRA_TORN_SEED", std::random_device{}());
    const std::uint64_t runs = numberFromEnvironment("MIVRA_TORN_RUNS", 100);
    std::cout << operation.name << ": " << runs << " kills, seed " << seed << " (MIVRA_TORN_SEED=" << seed
              << " replays the kills)\n";
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> parts(0.0, 1.0);
    const std::string log = scratch_ / "driver.log";

    Driver driver(operation.name, dir_, log, "workers");
    std::optional<std::int64_t> found;
    for (std::uint64_t run = 0; run < runs; ++run) {
      const double part = parts(random);
      std::string where = core::Sprintf("run %d of seed %d", run, seed);
      // A worker starts from what the last kill left; its first operation must succeed.
      const auto started = std::chrono::steady_clock::now();
      const auto first = driver.StartWorker();
      ASSERT_TRUE(first) << where << ": the run after a kill failed:\n" << logTail(log);
      if (found) expectFollows(operation, *first, *found, where);

      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
      const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(part * static_cast<double>(took.count())));
      where += core::Sprintf(", killed %dus after a first operation of %dus", delay.count(), took.count());
      std::this_thread::sleep_for(delay);
      const auto ended = driver.KillWorker(*first);
      ASSERT_TRUE(ended) << where << ": the driver ended:\n" << logTail(log);
      ASSERT_TRUE(WIFSIGNALED(ended->status) && WTERMSIG(ended->status) == SIGKILL)
          << where << ": the worker ended before the kill:\n"
          << logTail(log);
      auto checked = operation.check(dir_, ended->done);
      ASSERT_TRUE(checked) << where << ": " << checked.error();
      found = *checked;
      operation.tidy(dir_);
    }

    // A new run of the driver, not a worker, ends by itself.
    Driver last(operation.name, dir_, log, "1");
    const auto line = last.NextLine();
    const auto done = line ? numberAfter("done", *line) : std::nullopt;
    ASSERT_TRUE(done) << "the last run failed:\n" << logTail(log);
    if (found) expectFollows(operation, *done, *found, "the last run");
    EXPECT_EQ(last.Wait(), 0) << logTail(log);
    auto checked = operation.check(dir_, *done);
    EXPECT_TRUE(checked && *checked == *done) << (checked ? "an older generation" : checked.error());
  }

  // A run's first generation must follow the one the previous kill left.
  static void expectFollows(const Operation& operation, std::int64_t first, std::int64_t found,
                            const std::string& where) {
    if (operation.consecutive) {
      EXPECT_EQ(first, found + 1) << where;
    } else {
      EXPECT_GT(first, found) << where;
    }
  }

  testing::ScratchDir scratch_;
  std::string dir_ = scratch_ / "work";

  void SetUp() override {
    // Reading a configuration looks its registry alias up, which would leave the machine.
    ::setenv("MIVRA_REGISTRY_ALIAS", "", 1);
    fs::create_directories(dir_);
  }
  void TearDown() override { ::unsetenv("MIVRA_REGISTRY_ALIAS"); }
};

TEST_F(TornWriteTest, ConfigurationAlwaysParsesAsTheOldOrTheNewOne) {
  killRepeatedly({.name = "config", .consecutive = true, .check = checkConfig});
}

TEST_F(TornWriteTest, ExecutableAlwaysRunsAsTheOldOrTheNewOne) {
  killRepeatedly({.name = "executable", .consecutive = true, .check = checkExecutable});
}

TEST_F(TornWriteTest, LatestAlwaysNamesAWholeBackup) {
  writeBackupSources(dir_);
  killRepeatedly({.name = "backup", .consecutive = false, .check = checkBackup, .tidy = removeOlderBackups});
}

}  // namespace
}  // namespace mivra::torn
