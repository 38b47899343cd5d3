#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace mivra::core {

struct Context::State {
  std::optional<Clock::time_point> deadline;
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      to_cancel.swap(children);
    }
    changed.notify_all();
    for (const auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }

  bool isCancelled() const {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline ? std::min(*state_->deadline, deadline) : deadline;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
      child->cancelled = true;
    } else {
      std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
      state_->children.push_back(child);
    }
  }
  return Context(child);
}

Context Context::WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

void Context::Cancel() const { state_->cancel(); }

bool Context::DeadlineExceeded() const {
  return state_->deadline && *state_->deadline != Clock::time_point::max() && Clock::now() >= *state_->deadline;
}

bool Context::Done() const { return state_->isCancelled() || DeadlineExceeded(); }

std::optional<Error> Context::Err() const {
  if (DeadlineExceeded()) return Error("context deadline exceeded");
  if (state_->isCancelled()) return Error("context canceled");
  return std::nullopt;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_->deadline || *state_->deadline == Clock::time_point::max()) return std::nullopt;
  return state_->deadline;
}

bool Context::SleepFor(Clock::duration duration) const {
  auto wake = Clock::now() + duration;
  if (state_->deadline) wake = std::min(wake, *state_->deadline);
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, wake, [this] { return state_->cancelled; });
  lock.unlock();
  return !Done();
}

PollOutcome Poll(const Context& context, Clock::duration interval, Clock::duration limit,
                 const std::function<bool()>& check) {
  const auto give_up = Clock::now() + limit;
  while (true) {
    if (context.Done()) return PollOutcome::ContextDone;
    if (check()) return PollOutcome::Satisfied;
    const auto now = Clock::now();
    if (now >= give_up) return PollOutcome::LimitReached;
    if (!context.SleepFor(std::min(interval, give_up - now))) return PollOutcome::ContextDone;
  }
}

PollOutcome PollTicks(const Context& context, Clock::duration interval, Clock::duration limit,
                      const std::function<bool()>& check) {
  const auto start = Clock::now();
  const auto give_up = limit >= Clock::time_point::max() - start ? Clock::time_point::max() : start + limit;
  for (auto tick = start + interval;;) {
    if (tick > give_up) {
      return context.SleepFor(give_up - Clock::now()) ? PollOutcome::LimitReached : PollOutcome::ContextDone;
    }
    if (!context.SleepFor(tick - Clock::now())) return PollOutcome::ContextDone;
    if (check()) return PollOutcome::Satisfied;
    tick = std::max(tick + interval, Clock::now());
  }
}

}  // namespace mivra::core
