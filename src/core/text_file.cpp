#include "core/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "core/files.h"
#include "core/go_format.h"
#include "core/unique_fd.h"

namespace mivra::core {
namespace {

// What a scan of a file for a text found.
struct Scan {
  bool found = false;
  bool ends_with_line_feed = true;  // also true for an empty file
};

bool lineContains(std::string_view line, std::string_view text) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.find(text) != std::string_view::npos;
}

// Reads `file` (created empty if missing) line by line looking for `text`.
Result<Scan> scanFile(const std::string& file, std::string_view text) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.Valid()) return std::unexpected(SystemError("open " + file, errno));
  std::string line;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd.Get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("read " + file, errno));
    }
    if (count == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
    for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      line.append(chunk.substr(0, end));
      if (lineContains(line, text)) return Scan{.found = true};
      line.clear();
      chunk.remove_prefix(end + 1);
    }
    line.append(chunk);
  }
  // What is left is a last line without a line feed.
  return Scan{.found = !line.empty() && lineContains(line, text), .ends_with_line_feed = line.empty()};
}

std::string_view trimLineFeeds(std::string_view text) {
  while (text.starts_with('\n')) text.remove_prefix(1);
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<bool> IsStringInFile(std::string_view file, std::string_view text) {
  auto scan = scanFile(std::string(file), text);
  if (!scan) return std::unexpected(scan.error());
  return scan->found;
}

Result<void> EnsureStringInFile(std::string_view file, std::string_view text) {
  const std::string path(file);
  auto scan = scanFile(path, trimLineFeeds(text));
  if (!scan) return std::unexpected(scan.error());
  if (scan->found) return {};
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.Valid()) return std::unexpected(SystemError("open " + path, errno));
  std::string addition = scan->ends_with_line_feed ? "" : "\n";
  addition += text;
  auto written = WriteAll(fd.Get(), addition);
  if (written) written = fd.Close();
  if (!written) return std::unexpected(Errorf("failed to write %q to file %q: %w", text, path, written.error()));
  return {};
}

}  // namespace mivra::core
