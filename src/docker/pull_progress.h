// What a running pull shows: the engine's progress messages read from its stream, its layers and bytes
// from those messages, drawn as the terminal's status line, and a warning when the messages stop coming.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/logger.h"
#include "core/silence_alarm.h"

namespace mivra::docker {

// The silence in a pull's progress after which it is reported as stalled.
inline constexpr std::chrono::seconds kPullSilenceLimit{60};

// Where a pull shows its progress, and after how much silence it warns.
struct PullWatchSettings {
  logger::Logger* log = nullptr;  // the logger of the status line and the warning; null: the process logger
  std::chrono::milliseconds silence_limit = kPullSilenceLimit;
};

// Fills the buffer with the next bytes of a stream; 0 at its end.
using StreamRead = std::function<core::Result<std::size_t>(std::span<char>)>;
// Receives each progress message of a pull.
using ProgressObserver = std::function<void(const nlohmann::json&)>;
// Reads a pull's progress messages (JSON lines) to the end, each shown to `observe`; an error message ends
// the reading with it.
core::Result<void> ConsumePullProgress(const StreamRead& read, const ProgressObserver& observe = {});

// The layers and bytes that one pull's progress messages have reported so far.
class PullProgress {
 public:
  // Takes in one engine progress message; whatever it does not know, it ignores.
  void Add(const nlohmann::json& message);
  // Layers done of layers seen and megabytes received, e.g. "3/5 layers, 12.4 MB".
  [[nodiscard]] std::string Summary() const;

 private:
  struct Layer {
    bool done = false;
    std::uint64_t received = 0;  // bytes, as the layer's last download message counted them
  };
  std::map<std::string, Layer, std::less<>> layers_;
};

// The registry host that an image reference names; the default public registry when it names none.
std::string RegistryHostOf(std::string_view reference);

// Follows one pull from its first progress message to its end: draws "pulling <reference>: <summary>" as the
// terminal's status line while status lines are on, and warns once per silence of the progress.
class PullWatch {
 public:
  PullWatch(logger::Logger& log, std::string reference, std::chrono::milliseconds silence_limit);
  // Ends the status line.
  ~PullWatch();
  PullWatch(const PullWatch&) = delete;
  PullWatch& operator=(const PullWatch&) = delete;

  // Takes in one progress message.
  void Heard(const nlohmann::json& message);

 private:
  logger::Logger& log_;
  const std::string reference_;
  const bool shows_line_;
  PullProgress progress_;
  std::string line_;
  core::SilenceAlarm alarm_;  // last: its warnings use the members above
};

}  // namespace mivra::docker
