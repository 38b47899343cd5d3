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

}  // namespace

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
