// Crash reports: errors and messages sent to the maker's crash-report service, each distinct
// text at most once per forgetting period, with the process's secrets masked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/http_client.h"
#include "telemetry/dsn.h"

namespace mivra::telemetry {

// Texts whose events are never sent: an event whose text contains one of them is dropped.
inline const std::vector<std::string> kIgnoredTexts = {"Signature expired", "Signature not yet current"};
// How long a capture of the process waits for its report to be delivered.
inline constexpr std::chrono::seconds kFlushWait{5};

// How a CrashReporter reports.
struct CrashReporterOptions {
  std::string release{};  // the program's version at start-up
  std::vector<std::string> ignored_texts = kIgnoredTexts;
  core::Clock::duration forget_period = std::chrono::hours(1);  // a reported text may be reported again after it
  std::function<core::Clock::time_point()> now = core::Clock::now;
  net::ClientOptions http = {.connect_timeout = std::chrono::seconds(5),
                             .tls_handshake_timeout = std::chrono::seconds(5),
                             .request_timeout = std::chrono::seconds(30),
                             .proxy_from_environment = true};
};

// A client of the crash-report service: captures queue reports that one thread of its own delivers.
class CrashReporter {
 public:
  // A reporter for `dsn`; fails when the DSN does not parse.
  static core::Result<std::unique_ptr<CrashReporter>> Create(std::string_view dsn, CrashReporterOptions options);
  // Abandons reports not yet delivered.
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Queues an exception event for `error` and its causes; false when its text is empty, ignored or
  // already reported in this period.
  bool CaptureException(const core::Error& error);
  // Queues a message event for `text`; false as for CaptureException.
  bool CaptureMessage(const std::string& text);
  // Waits until every queued report has been delivered or `timeout` passed; whether all were delivered.
  bool Flush(core::Clock::duration timeout);

 private:
  CrashReporter(Dsn dsn, CrashReporterOptions options);
  bool capture(const std::string& key, const std::function<std::string()>& envelope);
  [[nodiscard]] bool ignored(const std::string& text) const;
  void deliver(std::stop_token stop);

  const Dsn dsn_;
  const CrashReporterOptions options_;
  const net::HttpClient http_;
  const core::Context context_ = core::Context::Background().WithCancel();
  std::mutex mutex_;
  std::set<std::string> reported_;           // texts reported in the current period
  core::Clock::time_point next_forgetting_;  // when reported_ is emptied next
  std::deque<std::string> queue_;            // envelopes not yet sent
  bool sending_ = false;                     // an envelope is on its way
  std::condition_variable_any queued_;
  std::condition_variable_any delivered_;
  std::jthread sender_;
};

// Starts the process's crash reporter from the DSN setting and registers the settings' secrets; an
// empty DSN turns crash reports off. On error every capture does nothing.
core::Result<void> InitSentry();
// Reports `error` once per text and period and waits up to kFlushWait for its delivery.
void CaptureException(const core::Error& error);
// Reports the error text `text` as CaptureException does.
void CaptureException(const std::string& text);
// Reports the message `text` once per text and period and waits up to kFlushWait for its delivery.
void CaptureMessage(const std::string& text);
// Waits up to `timeout` until the process's reports are delivered; whether they were.
bool Flush(core::Clock::duration timeout = kFlushWait);

}  // namespace mivra::telemetry
