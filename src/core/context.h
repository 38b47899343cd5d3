// Deadlines and cancellation handed to every operation that can block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace mivra::core {

using Clock = std::chrono::steady_clock;

// A deadline plus cancellation. Copies share their state; derived contexts end with
// their parent. Cheap to copy and safe to use from several threads.
class Context {
 public:
  // The root context: no deadline, never cancelled.
  static Context Background();

  // A child that also ends at `deadline`.
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  // A child that also ends after `timeout`.
  [[nodiscard]] Context WithTimeout(Clock::duration timeout) const;
  // A child that can be cancelled on its own.
  [[nodiscard]] Context WithCancel() const;

  // Ends this context and every context derived from it.
  void Cancel() const;
  // Whether the context has ended by cancellation or deadline.
  [[nodiscard]] bool Done() const;
  // Whether the context has ended because its deadline passed.
  [[nodiscard]] bool DeadlineExceeded() const;
  // Why the context ended: "context deadline exceeded" or "context canceled"; empty while alive.
  [[nodiscard]] std::optional<Error> Err() const;
  // The effective deadline, if any.
  [[nodiscard]] std::optional<Clock::time_point> Deadline() const;
  // Waits up to `duration`; returns false at once when the context ends first.
  bool SleepFor(Clock::duration duration) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// How a poll ended.
enum class PollOutcome { Satisfied, LimitReached, ContextDone };

// Calls `check` every `interval` until it returns true, `limit` has passed or the
// context ends; the first call is immediate.
PollOutcome Poll(const Context& context, Clock::duration interval, Clock::duration limit,
                 const std::function<bool()>& check);
// Calls `check` on every tick of `interval`, the first one interval from now, until it returns true,
// `limit` passes first (no call at that moment) or the context ends; like a ticker, a slow call
// makes the ticks it overran collapse into one.
PollOutcome PollTicks(const Context& context, Clock::duration interval, Clock::duration limit,
                      const std::function<bool()>& check);

}  // namespace mivra::core
