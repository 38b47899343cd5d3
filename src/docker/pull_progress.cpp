#include "docker/pull_progress.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/go_format.h"

namespace mivra::docker {
namespace {

// The registry of references that name no registry host.
constexpr std::string_view kDefaultRegistryHost = "docker.io";
// The status of the message that names the pulled tag in its id rather than a layer.
constexpr std::string_view kPullingFromStatus = "Pulling from ";
constexpr double kBytesPerMegabyte = 1e6;
// The longest line a pull's progress may carry; the engine's lines are a few hundred bytes.
constexpr std::size_t kMaxProgressLine = 1 << 20;

// The text of `message`'s field `key`, if it holds one.
const std::string* textField(const nlohmann::json& message, std::string_view key) {
  const auto field = message.find(key);
  return field != message.end() && field->is_string() ? field->get_ptr<const std::string*>() : nullptr;
}

// The bytes a download message counts so far, if it carries a count that fits.
std::optional<std::uint64_t> bytesReceived(const nlohmann::json& message) {
  const auto detail = message.find("progressDetail");
  if (detail == message.end() || !detail->is_object()) return std::nullopt;
  const auto current = detail->find("current");
  if (current == detail->end() || !current->is_number_unsigned()) return std::nullopt;
  return current->get<std::uint64_t>();
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The text of an engine message in a progress stream, or nothing when it reports no error.
std::optional<std::string> progressError(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  if (auto detail = message.find("errorDetail"); detail != message.end() && detail->is_object()) {
    if (auto text = detail->find("message"); text != detail->end() && text->is_string() && !text->empty()) {
      return text->get<std::string>();
    }
  }
  if (auto text = message.find("error"); text != message.end() && text->is_string() && !text->empty()) {
    return text->get<std::string>();
  }
  return std::nullopt;
}

// Checks one line of a progress stream and shows its message to `observe`.
core::Result<void> progressLine(std::string_view line, const ProgressObserver& observe) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return {};
  const auto message = nlohmann::json::parse(line, nullptr, false);
  if (message.is_discarded()) return std::unexpected(core::Error("failed to decode pull progress: invalid JSON"));
  if (observe) observe(message);
  if (auto error = progressError(message)) return std::unexpected(core::Error(*error));
  return {};
}

core::Error progressLineTooLong() { return core::Error("failed to read pull progress: a line is longer than 1 MiB"); }

}  // namespace

core::Result<void> ConsumePullProgress(const StreamRead& read, const ProgressObserver& observe) {
  std::string pending;
  std::string chunk(16384, '\0');
  while (true) {
    auto received = read(chunk);
    if (!received) return std::unexpected(received.error());
    if (*received == 0) return progressLine(pending, observe);
    // What is pending holds no line end: look for one in the new bytes only.
    const std::size_t scanned = pending.size();
    pending.append(chunk, 0, *received);
    std::size_t start = 0;
    for (std::size_t end = pending.find('\n', scanned); end != std::string::npos; end = pending.find('\n', start)) {
      if (end - start > kMaxProgressLine) return std::unexpected(progressLineTooLong());
      if (auto checked = progressLine(std::string_view(pending).substr(start, end - start), observe); !checked)
        return checked;
      start = end + 1;
    }
    pending.erase(0, start);
    if (pending.size() > kMaxProgressLine) return std::unexpected(progressLineTooLong());
  }
}

void PullProgress::Add(const nlohmann::json& message) {
  if (!message.is_object()) return;
  const std::string* id = textField(message, "id");
  const std::string* status = textField(message, "status");
  if (id == nullptr || id->empty() || status == nullptr || status->starts_with(kPullingFromStatus)) return;
  Layer& layer = layers_[*id];
  if (*status == "Pull complete" || *status == "Already exists") {
    layer.done = true;
  } else if (*status == "Downloading") {
    layer.received = bytesReceived(message).value_or(layer.received);
  }
}

std::string PullProgress::Summary() const {
  std::size_t done = 0;
  std::uint64_t received = 0;
  for (const auto& [id, layer] : layers_) {
    if (layer.done) ++done;
    received = saturatingSum(received, layer.received);
  }
  return core::Sprintf("%d/%d layers, %.1f MB", done, layers_.size(),
                       static_cast<double>(received) / kBytesPerMegabyte);
}

std::string RegistryHostOf(std::string_view reference) {
  const std::size_t slash = reference.find('/');
  if (slash == std::string_view::npos) return std::string(kDefaultRegistryHost);
  const std::string_view first = reference.substr(0, slash);
  const bool names_host = first.find_first_of(".:") != std::string_view::npos || first == "localhost";
  return std::string(names_host ? first : kDefaultRegistryHost);
}

PullWatch::PullWatch(logger::Logger& log, std::string reference, std::chrono::milliseconds silence_limit)
    : log_(log),
      reference_(std::move(reference)),
      shows_line_(logger::StatusLinesOn()),
      alarm_(silence_limit, [this, silence_limit] {
        log_.Warnf("no pull progress for %s from registry %q for image %q", silence_limit, RegistryHostOf(reference_),
                   reference_);
      }) {}

PullWatch::~PullWatch() { log_.EndStatusLine(this); }

void PullWatch::Heard(const nlohmann::json& message) {
  alarm_.Heard();
  if (!shows_line_) return;
  progress_.Add(message);
  std::string line = "pulling " + reference_ + ": " + progress_.Summary();
  if (line == line_) return;
  line_ = std::move(line);
  log_.ShowStatusLine(this, line_);
}

}  // namespace mivra::docker
