/*
 * Answers what an update channel offers and whether the program should move to it. Downloads go
 * through fetch, which accepts status 200 alone and hands the body to a JSON decoder. CheckUpdate
 * chains two of them: the index maps the channel name to an address, and the document found there
 * gives the version that is compared with the build's own. GetInstallerURL builds on that check,
 * while checkChannelUpdateCondition downloads nothing and judges a channel already fetched. No
 * state is kept here between calls.
 */
#include "update/channel.h"

#include "core/build_info.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "net/http_get.h"
#include "update/channel_document.h"
#include "update/semver.h"
#include "update/update_client.h"

namespace mivra::update {
namespace {

// GETs `url` over HTTPS with the program's retries and decodes a 200 answer with `decode`.
template <class T>
core::Result<T> fetch(const core::Context& context, const std::string& url,
                      core::Result<T> (*decode)(const std::string& text)) {
  auto response = net::Get(context, url, {}, UpdateClientOptions());
  if (!response) return std::unexpected(response.error());
  // Other 2xx answers, such as 204, fail here too. The status travels with the error, so a caller
  // can tell a 404 from a failed connection.
  if (response->status != 200) {
    return std::unexpected(core::Error(core::Sprintf("HTTP %d:\n%s\n", response->status, response->body))
                               .WithHttpStatus(response->status));
  }
  return decode(response->body);
}

}  // namespace

core::Result<std::map<std::string, ChannelUrl>> GetUpdateIndex(const core::Context& context, const std::string& url) {
  auto index = fetch<Index>(context, url, DecodeIndex);
  if (!index) return std::unexpected(index.error());
  // An empty "channels" object passes this test and gives an empty map; the lookup in CheckUpdate
  // then fails with its own message.
  if (!index->Channels) return std::unexpected(core::Errorf("failed to check update: channels not found at: %q", url));
  return std::move(*index->Channels);
}

core::Result<Channel> GetChannel(const core::Context& context, const std::string& url) {
  logger::Get().Infof("get channel from %q", url);
  auto channel = fetch<Channel>(context, url, DecodeChannel);
  if (!channel) return std::unexpected(channel.error());
  // This covers the address of the channel's current version only. Entries of Versions may still
  // have an empty one, which GetInstallerURL checks for the entry it picks.
  if (channel->InstallerUrl.empty())
    return std::unexpected(core::Errorf("failed to check update: installer URL empty: %q", url));
  return channel;
}

core::Result<UpdateCheck> CheckUpdate(const core::Context& context, const std::string& index_url,
                                      const std::string& channel_name) {
  logger::Get().Infof("check latest version in %q on url: %q", channel_name, index_url);
  auto channels = GetUpdateIndex(context, index_url);
  if (!channels) return std::unexpected(channels.error());
  const auto found = channels->find(channel_name);
  if (found == channels->end()) {
    return std::unexpected(
        core::Errorf("failed to check update: channel %q not found at: %q", channel_name, index_url));
  }
  auto channel = GetChannel(context, found->second);
  if (!channel) return std::unexpected(channel.error());
  UpdateCheck check{std::move(*channel), false};
  // Tested before the comparison, because an empty version differs from that of a versioned build
  // and would count as an update.
  if (check.channel.Version.empty()) {
    logger::Get().Infof("channel %q version is empty", channel_name);
  } else if (IsBinaryUpToDate(check.channel.Version)) {
    logger::Get().Infof("current Installer version is up to date: %s", check.channel.Version);
  } else {
    check.update_available = true;
  }
  return check;
}

bool IsBinaryUpToDate(const std::string& version) {
  // Equality, not order: a program at 2.1.0 sees a channel at 2.0.0 as an available update, so a
  // channel can also lead back to an older version.
  if (version != build::Version()) return false;
  logger::Get().Infof("current Installer version is up to date: %s", version);
  return true;
}

bool checkChannelUpdateCondition(const Channel& channel, bool update_available) {
  const ChannelUpdateCondition& condition = channel.Condition;
  if (!update_available || !condition.Enabled) return false;
  const std::string current = build::Version();
  // Compares the text as it stands, before any parsing: a listed "1.2.0" does not exclude a build
  // that calls itself "v1.2.0".
  if (condition.ExcludeVersions.contains(current)) return false;
  const auto from = ParseSemVer(condition.FromVersion);
  if (!from) {
    logger::Get().ErrorSentryf("failed to parse from version %q: %s", condition.FromVersion, from.error());
    return false;
  }
  const auto to = ParseSemVer(condition.ToVersion);
  if (!to) {
    logger::Get().ErrorSentryf("failed to parse to version %q: %s", condition.ToVersion, to.error());
    return false;
  }
  const auto own = ParseSemVer(current);
  if (!own) {
    logger::Get().ErrorSentryf("failed to parse current version %q: %s", current, own.error());
    return false;
  }
  // With a range from 1.2.0 to 1.4.0, a program at 1.4.0 may update and one at 1.4.1 may not. The
  // channel's own version plays no part in this.
  return *from <= *own && *own <= *to;
}

core::Result<std::string> GetInstallerURL(const core::Context& context, const std::string& index_url,
                                          const std::string& channel_name, const std::string& version) {
  // Only the channel document is used from the check; its verdict is ignored, so the version asked
  // for may equal the program's or be older.
  auto check = CheckUpdate(context, index_url, channel_name);
  if (!check) return std::unexpected(check.error());
  // The first entry whose text matches decides, even if a duplicate follows it.
  for (const ChannelVersion& entry : check->channel.Versions) {
    if (entry.Version != version) continue;
    if (entry.InstallerUrl.empty()) return std::unexpected(core::Errorf("empty installer URL for version %q", version));
    return entry.InstallerUrl;
  }
  return std::unexpected(core::Errorf("failed to find version %q in %q channel %q", version, index_url, channel_name));
}

}  // namespace mivra::update
