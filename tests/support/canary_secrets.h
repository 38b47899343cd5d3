// Canary secrets: recognisable values planted wherever a run takes its secrets from, and a scan of what
// the run left behind (its output, logs, the reports services received, files) for any of them outside
// the places whose job is to hold it.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mivra::testing {

// A secret of `kind` that nothing makes by chance: "canary-<kind>-<12 random hexadecimal digits>".
inline std::string Canary(std::string_view kind) {
  std::random_device random;
  std::string value = "canary-" + std::string(kind) + "-";
  for (int digit = 0; digit < 12; ++digit) value += "0123456789abcdef"[random() % 16];
  return value;
}

// A secret the scan looks for.
struct Secret {
  std::string kind;   // what it is: "db-password", "registry-secret-access-key", ...
  std::string value;  // empty values are never looked for
};

// Looks for secrets in texts and in every regular file of directory trees, all read when Leaks() is asked.
class SecretScan {
 public:
  explicit SecretScan(std::vector<Secret> secrets) : secrets_(std::move(secrets)) {
    std::erase_if(secrets_, [](const Secret& secret) { return secret.value.empty(); });
  }

  // Scans `text`, called `place` in the findings.
  SecretScan& Text(std::string place, std::string text) {
    texts_.emplace_back(std::move(place), std::move(text));
    return *this;
  }
  // Scans every regular file under `root`, or `root` itself when it is one; symbolic links are not followed.
  SecretScan& Tree(std::filesystem::path root) {
    trees_.push_back(std::move(root));
    return *this;
  }
  // Lets `place` (a text's name or a file's path) hold the secrets of `kinds` (every kind when empty), since
  // that is its job: `reason` says why.
  SecretScan& Allow(std::string place, std::vector<std::string> kinds, std::string reason) {
    allowed_.push_back({std::move(place), std::move(kinds), std::move(reason)});
    return *this;
  }

  // The places allowed to hold secrets, one "<place> [<kinds>]: <reason>" line each, for failure messages.
  [[nodiscard]] std::string Allowed() const {
    std::string lines;
    for (const Allowance& allowance : allowed_) {
      std::string kinds;
      for (const std::string& kind : allowance.kinds) kinds += (kinds.empty() ? "" : " ") + kind;
      lines += allowance.place + " [" + (kinds.empty() ? "every kind" : kinds) + "]: " + allowance.reason + "\n";
    }
    return lines;
  }

  // "<kind> in <place>" for each secret found where it is not allowed; "cannot read <file>" for a file that
  // could not be scanned.
  [[nodiscard]] std::vector<std::string> Leaks() const {
    std::vector<std::string> leaks;
    for (const auto& [place, text] : texts_) find(place, text, leaks);
    for (const std::filesystem::path& root : trees_) {
      std::error_code failure;
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(root, failure))) {
        scanFile(root, leaks);
        continue;
      }
      for (std::filesystem::recursive_directory_iterator entry(root, failure), end; !failure && entry != end;
           entry.increment(failure)) {
        if (entry->is_regular_file(failure) && !entry->is_symlink(failure)) scanFile(entry->path(), leaks);
      }
      if (failure) leaks.push_back("cannot walk " + root.string() + ": " + failure.message());
    }
    return leaks;
  }

 private:
  // A place that may hold secrets of some kinds.
  struct Allowance {
    std::string place;
    std::vector<std::string> kinds;
    std::string reason;
  };

  [[nodiscard]] bool allowed(const std::string& place, const std::string& kind) const {
    return std::ranges::any_of(allowed_, [&](const Allowance& allowance) {
      return allowance.place == place && (allowance.kinds.empty() || std::ranges::count(allowance.kinds, kind) > 0);
    });
  }

  void find(const std::string& place, const std::string& text, std::vector<std::string>& leaks) const {
    for (const Secret& secret : secrets_) {
      if (text.find(secret.value) != std::string::npos && !allowed(place, secret.kind)) {
        leaks.push_back(secret.kind + " in " + place);
      }
    }
  }

  void scanFile(const std::filesystem::path& path, std::vector<std::string>& leaks) const {
    std::ifstream file(path, std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(file), {});
    if (file.bad() || !file.is_open()) {
      leaks.push_back("cannot read " + path.string());
      return;
    }
    find(path.string(), content, leaks);
  }

  std::vector<Secret> secrets_;
  std::vector<std::pair<std::string, std::string>> texts_;
  std::vector<std::filesystem::path> trees_;
  std::vector<Allowance> allowed_;
};

}  // namespace mivra::testing
