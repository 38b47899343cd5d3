#include "docker/console.h"

#include "core/base64.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra::docker {
namespace {

// The text without its trailing line feeds.
std::string trimTrailingNewlines(std::string text) {
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

// Whether a returned attempt still shows a failure: a non-zero exit code or standard-error text.
bool unsuccessful(const ExecResult& result) { return result.ExitCode != 0 || !result.StdErr.empty(); }

}  // namespace

std::vector<std::string> ArtisanCommand(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"php", "artisan"};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

Output ConsoleOutput(const std::vector<std::string>& args) {
  const bool secret = !args.empty() && (args.front() == "user:create" || args.front() == "auth:link");
  return secret ? Output::Secret : Output::Plain;
}

core::Result<ExecRespResult> Console::PassThrough(const core::Context& parent,
                                                  const std::vector<std::string>& args) const {
  return ExecInServiceContainerUntilSuccess(parent.WithTimeout(kPassThroughDeadline), stack, api_service,
                                            ArtisanCommand(args),
                                            {.interval = interval, .output = ConsoleOutput(args)});
}

core::Result<void> Console::SetUuid(const core::Context& parent, std::string_view uuid) const {
  auto run =
      ExecInServiceContainerUntilSuccess(parent.WithTimeout(kSettingsUuidDeadline), stack, api_service,
                                         ArtisanCommand({"settings:uuid", std::string(uuid)}), {.interval = interval});
  if (!run) return std::unexpected(core::Errorf("failed to exec command: %w", run.error()));
  if (run->Error) return std::unexpected(*run->Error);
  if (unsuccessful(run->ExecResult)) {
    return std::unexpected(core::Errorf("failed to set uuid %q: %s", uuid, DetailedForm(run->ExecResult)));
  }
  return {};
}

core::Result<std::string> Console::CreateAdmin(const core::Context& parent, std::string_view email) const {
  logger::Get().Debugf("try to create %q", email);
  const std::vector<std::string> args = {"user:create", core::Base64Encode(email)};
  auto run = ExecInServiceContainerUntilSuccess(parent.WithTimeout(kUserCreateDeadline), stack, api_service,
                                                ArtisanCommand(args), {.interval = interval, .output = Output::Secret});
  if (!run) return std::unexpected(core::Errorf("failed to exec command: %w", run.error()));
  logger::Get().Debugf("exec response: %s", DetailedForm(*run, Output::Secret));
  if (run->Error) return std::unexpected(*run->Error);
  if (unsuccessful(run->ExecResult)) {
    return std::unexpected(
        core::Errorf("failed to create admin %q: %s", email, DetailedForm(run->ExecResult, Output::Secret)));
  }
  // Checked after the line feeds are gone: a lone line feed is no password either.
  std::string password = trimTrailingNewlines(run->ExecResult.StdOut);
  if (password.empty()) return std::unexpected(core::Error("stdout empty"));
  return password;
}

core::Result<std::string> Console::GetAuthLink(const core::Context& parent, std::string_view email) const {
  logger::Get().Debugf("try to get auth link for %q", email);
  const std::vector<std::string> args = {"auth:link", std::string(email)};
  auto run = ExecInServiceContainerUntilSuccess(parent.WithTimeout(kAuthLinkDeadline), stack, api_service,
                                                ArtisanCommand(args), {.interval = interval, .output = Output::Secret});
  if (!run) return std::unexpected(core::Errorf("failed to exec command: %w", run.error()));
  logger::Get().Debugf("exec response: %s", DetailedForm(*run, Output::Secret));
  if (run->Error) return std::unexpected(core::Errorf("failed to get auth link for %q: %w", email, *run->Error));
  if (unsuccessful(run->ExecResult)) {
    return std::unexpected(
        core::Errorf("failed to get auth link for %q: %s", email, DetailedForm(run->ExecResult, Output::Secret)));
  }
  std::string link = trimTrailingNewlines(run->ExecResult.StdOut);
  if (link.empty()) return std::unexpected(core::Errorf("failed to get auth link for %q: stdout empty", email));
  return link;
}

core::Result<void> Console::CheckForUpdates(const core::Context& parent) const {
  auto run = ExecInServiceContainerUntilSuccess(parent.WithTimeout(kUpdatesCheckDeadline), stack, api_service,
                                                ArtisanCommand({"updates:check"}), {.interval = interval});
  if (!run) return std::unexpected(core::Errorf("failed to check for new updates: %w", run.error()));
  return {};
}

core::Result<void> ComputeResourceUpgrade(const core::Context& parent, std::string_view container,
                                          std::chrono::seconds deadline, std::chrono::milliseconds interval) {
  auto run = ExecInContainerUntilSuccess(parent.WithTimeout(deadline), container,
                                         ArtisanCommand({"computeResource:upgrade"}), {.interval = interval});
  if (!run) return std::unexpected(run.error());
  return {};
}

}  // namespace mivra::docker
