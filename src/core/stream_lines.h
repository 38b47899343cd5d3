// The lines of a program's output stream: split as chunks arrive, joined back for a result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mivra::core {

// Longest output line accepted, in bytes.
inline constexpr std::size_t kMaxLineLength = 65536;

// Splits one stream into lines as chunks arrive, handing each finished line on (a final carriage
// return removed).
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> on_line) : on_line_(std::move(on_line)) {}

  // Takes a chunk; false when a line grows beyond kMaxLineLength.
  bool Feed(std::string_view chunk);
  // Hands on a last line that had no line feed; false when it is too long.
  bool Finish();

 private:
  bool emit();

  std::function<void(std::string)> on_line_;
  std::string partial_;
};

// The lines joined by line feeds, without a final one.
std::string JoinLines(const std::vector<std::string>& lines);

}  // namespace mivra::core
