/*
 * Reports errors and messages to a Sentry-style service from a background thread. A capture
 * filters out ignored and already reported texts, builds the envelope and queues it; deliver takes
 * envelopes off the queue in order and posts them without holding the lock. mutex_ guards the
 * queue, the set of reported texts and sending_, which Flush reads to learn when everything is
 * out. The free functions work on one process-wide reporter that InitSentry sets, and do nothing
 * harmful before that.
 */
#include "telemetry/crash_report.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/random.h"
#include "core/secrets.h"
#include "core/settings.h"

namespace mivra::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// The current time in RFC 3339 form, UTC.
std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> buffer{};
  // strftime returns the number of characters written, 20 for a four-digit year, which becomes the
  // string's length.
  return {buffer.data(), std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%SZ", &utc)};
}

// 32 random hexadecimal digits; all zeros when the random source fails.
std::string eventId() { return core::randString(32, "0123456789abcdef").value_or(std::string(32, '0')); }

// The error's text and its causes' texts, the innermost cause first, as the service lists them.
Json exceptionValues(const core::Error& error) {
  // Causes are linked from the outside in, so the pointers are collected first and walked
  // backwards: an error A caused by B gives the values B, A. The pointers refer into `error`,
  // which outlives them.
  std::vector<const core::Error*> chain;
  for (const core::Error* link = &error; link != nullptr; link = link->Cause()) chain.push_back(link);
  Json values = Json::array();
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    values.push_back({{"type", "error"}, {"value", core::MaskSecrets((*link)->Message())}});
  }
  return values;
}

// An envelope of one event: its header line, the item's header line, the event.
std::string envelope(const Dsn& dsn, const std::string& release, std::string_view level, Json content) {
  // One identifier serves both the envelope header and the event, so it is drawn once.
  const std::string id = eventId();
  Json event = {
      {"event_id", id}, {"timestamp", utcNow()}, {"platform", "native"}, {"level", level}, {"release", release}};
  // Keys in `content` are added to the common fields and would replace a field of the same name.
  event.update(content);
  const auto dump = [](const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // The event is serialised first because the item header states its length in bytes, and these
  // must be the very bytes sent.
  const std::string payload = dump(event);
  return dump(Json{{"event_id", id}, {"dsn", dsn.text}, {"sent_at", utcNow()}}) + "\n" +
         dump(Json{{"type", "event"}, {"length", payload.size()}}) + "\n" + payload + "\n";
}

}  // namespace

core::Result<std::unique_ptr<CrashReporter>> CrashReporter::Create(std::string_view dsn, CrashReporterOptions options) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  return std::unique_ptr<CrashReporter>(new CrashReporter(std::move(*parsed), std::move(options)));
}

// The thread starts inside this list and at once uses the other members through `this`. Members
// are initialised in declaration order, so whatever deliver touches must be declared before
// sender_.
CrashReporter::CrashReporter(Dsn dsn, CrashReporterOptions options)
    : dsn_(std::move(dsn)),
      options_(std::move(options)),
      http_(options_.http),
      next_forgetting_(options_.now() + options_.forget_period),
      sender_([this](std::stop_token stop) { deliver(std::move(stop)); }) {}

CrashReporter::~CrashReporter() {
  // Cancelled before the stop request, so that a request in flight is told to give up. Envelopes
  // still queued are then tried with the cancelled context.
  context_.Cancel();
  sender_.request_stop();
}

// The unmasked message is the key for spotting repeats, while the envelope carries masked text. It
// is built in a callback, so an ignored or repeated error costs no serialisation.
bool CrashReporter::CaptureException(const core::Error& error) {
  return capture(error.Message(), [&] {
    return envelope(dsn_, options_.release, "error", {{"exception", {{"values", exceptionValues(error)}}}});
  });
}

bool CrashReporter::CaptureMessage(const std::string& text) {
  return capture(text, [&] {
    return envelope(dsn_, options_.release, "info", {{"message", {{"formatted", core::MaskSecrets(text)}}}});
  });
}

// Returns true only when an envelope was queued. Exceptions and messages share one set of keys, so
// a message with the text of an error already reported is dropped too.
bool CrashReporter::capture(const std::string& key, const std::function<std::string()>& envelope) {
  if (key.empty() || ignored(key)) return false;
  std::lock_guard lock(mutex_);
  // The whole set is cleared at once, not entry by entry: a text reported just before the clearing
  // may be sent again just after it.
  if (const auto now = options_.now(); now >= next_forgetting_) {
    reported_.clear();
    next_forgetting_ = now + options_.forget_period;
  }
  // insert yields false for a text already in the set, which makes the test and the recording one
  // step under the lock.
  if (!reported_.insert(key).second) return false;
  queue_.push_back(envelope());
  queued_.notify_one();
  return true;
}

bool CrashReporter::ignored(const std::string& text) const {
  return std::ranges::any_of(options_.ignored_texts,
                             [&](const std::string& pattern) { return text.find(pattern) != std::string::npos; });
}

bool CrashReporter::Flush(core::Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, since deliver removes an envelope before posting it. False means
  // the timeout passed first; it says nothing about the service's answer.
  return delivered_.wait_for(lock, timeout, [this] { return queue_.empty() && !sending_; });
}

void CrashReporter::deliver(std::stop_token stop) {
  const net::Request head{.method = "POST",
                          .url = dsn_.EnvelopeUrl(),
                          .headers = {{"X-Sentry-Auth", dsn_.AuthHeader("mivra-installer/" + options_.release)},
                                      {"Content-Type", "application/x-sentry-envelope"}}};
  std::unique_lock lock(mutex_);
  // After a stop request the wait still returns true while envelopes remain, so the loop ends only
  // once the queue is empty.
  while (queued_.wait(lock, stop, [this] { return !queue_.empty(); })) {
    net::Request request = head;
    request.body = std::move(queue_.front());
    queue_.pop_front();
    // Set under the same lock as the removal, so Flush cannot find the queue empty and nothing
    // being sent in between.
    sending_ = true;
    // Released during the request, so that captures can go on queueing while the network is slow.
    lock.unlock();
    // Delivery problems stay here: the service's answer and any failure are dropped.
    (void)http_.Do(context_, request);
    lock.lock();
    sending_ = false;
    delivered_.notify_all();
  }
}

namespace {

std::mutex process_mutex;
std::shared_ptr<CrashReporter> process_reporter;

// Returns a copy of the pointer, which keeps the reporter alive for the caller even if InitSentry
// replaces it meanwhile.
std::shared_ptr<CrashReporter> processReporter() {
  std::lock_guard lock(process_mutex);
  return process_reporter;
}

}  // namespace

core::Result<void> InitSentry() {
  // Registered before a reporter exists, so that masking knows both values from the first report
  // on.
  core::RegisterSecret(settings::RegistryAccessKeyId());
  core::RegisterSecret(settings::RegistrySecretAccessKey());
  const std::string dsn = settings::CrashReportDsn();
  // Starts as a success holding no reporter, so an empty DSN switches reporting off without an
  // error.
  core::Result<std::unique_ptr<CrashReporter>> created = nullptr;
  if (!dsn.empty()) created = CrashReporter::Create(dsn, {.release = build::Version()});
  std::lock_guard lock(process_mutex);
  // A DSN that fails to parse also clears any earlier reporter, before the error is returned.
  process_reporter = created ? std::shared_ptr<CrashReporter>(std::move(*created)) : nullptr;
  if (!created) return std::unexpected(created.error());
  return {};
}

void CaptureException(const core::Error& error) {
  // Waits up to kFlushWait for delivery, but only when the error was queued; an ignored or
  // repeated one returns at once.
  if (auto reporter = processReporter(); reporter && reporter->CaptureException(error)) reporter->Flush(kFlushWait);
}

void CaptureException(const std::string& text) { CaptureException(core::Error(text)); }

void CaptureMessage(const std::string& text) {
  if (auto reporter = processReporter(); reporter && reporter->CaptureMessage(text)) reporter->Flush(kFlushWait);
}

bool Flush(core::Clock::duration timeout) {
  auto reporter = processReporter();
  // With no reporter there is nothing to wait for, which counts as flushed.
  return !reporter || reporter->Flush(timeout);
}

}  // namespace mivra::telemetry
