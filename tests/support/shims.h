// Recording shims for host programs (tests/tools/shims): a test puts them first on PATH, picks
// each program's exit statuses and output, and reads back every call.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mivra::testing {

// One recorded run of a shim.
struct ShimCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value" for each variable asked for and set
  std::string input;             // what the program read on standard input

  // The program and its arguments joined by blanks.
  [[nodiscard]] std::string Line() const {
    std::string line = program;
    for (const std::string& arg : args) line += " " + arg;
    return line;
  }
};

// The directory of the shims, $MIVRA_TEST_TOOLS/shims; empty when it cannot be found.
inline std::string ShimDirectory() {
  const char* tools = std::getenv("MIVRA_TEST_TOOLS");
  if (tools == nullptr) return "";
  const std::string shims = std::string(tools) + "/shims";
  return std::filesystem::is_directory(shims) ? shims : "";
}

// Why the shims cannot be used (for MIVRA_REQUIRE_PEER), empty when they can. A test that needs
// them checks this first: without them its host programs would be the machine's own.
inline std::string ShimsMissing() {
  return ShimDirectory().empty() ? "no shim directory: MIVRA_TEST_TOOLS must name tests/tools" : "";
}

// Puts the shims first on PATH for the life of the object, recording into a fresh directory.
// When the shim directory cannot be found, PATH is left alone (see ShimsMissing).
class Shims {
 public:
  // `env` names the variables each call records.
  explicit Shims(const std::string& env = "") {
    const std::string shims = ShimDirectory();
    if (shims.empty()) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "mivra-shims-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (shims + ":" + saved_path_).c_str(), 1);
    ::setenv("MIVRA_SHIM_DIR", dir_.c_str(), 1);
    ::setenv("MIVRA_SHIM_ENV", env.c_str(), 1);
  }
  ~Shims() {
    if (dir_.empty()) return;
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("MIVRA_SHIM_DIR");
    ::unsetenv("MIVRA_SHIM_ENV");
    std::filesystem::remove_all(dir_);
  }
  Shims(const Shims&) = delete;
  Shims& operator=(const Shims&) = delete;

  // The next calls of `program` exit with these statuses in turn; the calls after them exit 0.
  void SetExits(const std::string& program, const std::vector<int>& statuses) const {
    std::filesystem::remove(dir_ + "/" + program + ".count");
    std::ofstream file(dir_ + "/" + program + ".exit");
    for (const int status : statuses) file << status << "\n";
  }
  // Every call of `program` prints `text` on standard output.
  void SetOutput(const std::string& program, const std::string& text) const {
    std::ofstream(dir_ + "/" + program + ".out") << text;
  }

  // Every call of `program` waits `seconds` before it ends.
  void SetDelay(const std::string& program, int seconds) const {
    std::ofstream(dir_ + "/" + program + ".delay") << seconds;
  }

  // Every call so far, in order.
  [[nodiscard]] std::vector<ShimCall> Calls() const {
    std::ifstream file(dir_ + "/record");
    std::vector<ShimCall> calls;
    for (std::string line; std::getline(file, line);) {
      if (line.starts_with("call ")) {
        calls.push_back(ShimCall{line.substr(5), {}, {}, {}});
      } else if (line.starts_with("arg ")) {
        calls.back().args.push_back(line.substr(4));
      } else if (line.starts_with("env ")) {
        calls.back().env.push_back(line.substr(4));
      } else if (line.starts_with("input ")) {
        std::ifstream input(line.substr(6), std::ios::binary);
        std::stringstream text;
        text << input.rdbuf();
        calls.back().input = text.str();
      }
    }
    return calls;
  }
  // Every call so far as its line.
  [[nodiscard]] std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const ShimCall& call : Calls()) lines.push_back(call.Line());
    return lines;
  }

 private:
  std::string dir_;
  std::string saved_path_;
};

}  // namespace mivra::testing
