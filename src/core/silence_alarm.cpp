#include "core/silence_alarm.h"

#include <utility>

namespace mivra::core {

SilenceAlarm::SilenceAlarm(std::chrono::milliseconds period, std::function<void()> on_silence)
    : period_(period), on_silence_(std::move(on_silence)), watcher_([this](std::stop_token stop) { watch(stop); }) {}

void SilenceAlarm::Heard() {
  {
    std::lock_guard lock(mutex_);
    ++signs_;
  }
  heard_.notify_one();
}

void SilenceAlarm::watch(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const std::uint64_t seen = signs_;
    const auto heard = [this, seen] { return signs_ != seen; };
    if (heard_.wait_for(lock, stop, period_, heard) || stop.stop_requested()) continue;
    lock.unlock();
    on_silence_();
    lock.lock();
    heard_.wait(lock, stop, heard);
  }
}

}  // namespace mivra::core
