// An alarm that goes off when a stream of signs of life falls silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mivra::core {

// Calls an action on a task of its own when `period` passes without Heard(): once per silence, since only the
// next sign of life arms it again.
class SilenceAlarm {
 public:
  // Starts watching now.
  SilenceAlarm(std::chrono::milliseconds period, std::function<void()> on_silence);
  // Stops watching; waits for an action that is running.
  ~SilenceAlarm() = default;
  SilenceAlarm(const SilenceAlarm&) = delete;
  SilenceAlarm& operator=(const SilenceAlarm&) = delete;

  // Records a sign of life: the silence starts again from now.
  void Heard();

 private:
  void watch(const std::stop_token& stop);

  const std::chrono::milliseconds period_;
  const std::function<void()> on_silence_;
  std::mutex mutex_;
  std::condition_variable_any heard_;
  std::uint64_t signs_ = 0;
  std::jthread watcher_;  // last: it starts once the rest exists and stops before the rest goes
};

}  // namespace mivra::core
