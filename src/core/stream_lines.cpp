#include "core/stream_lines.h"

namespace mivra::core {

bool LineSplitter::Feed(std::string_view chunk) {
  for (std::size_t newline; (newline = chunk.find('\n')) != std::string_view::npos;) {
    partial_.append(chunk.substr(0, newline));
    chunk.remove_prefix(newline + 1);
    if (!emit()) return false;
  }
  partial_.append(chunk);
  return partial_.size() <= kMaxLineLength;
}

bool LineSplitter::Finish() { return partial_.empty() || emit(); }

bool LineSplitter::emit() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (partial_.size() > kMaxLineLength) return false;
  on_line_(std::move(partial_));
  partial_.clear();
  return true;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace mivra::core
