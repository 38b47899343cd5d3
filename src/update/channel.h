// Update channels: the update index, channel documents, whether the program is out of date and
// where a version's executable can be downloaded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace mivra::update {

// Where a channel's document lies.
using ChannelUrl = std::string;

// The update index document.
struct Index {
  std::optional<std::map<std::string, ChannelUrl>> Channels;  // by channel name; unset when the key is missing
};

// A version a channel offers and where its executable lies.
struct ChannelVersion {
  std::string Version;
  std::string InstallerUrl;
};

// Which installed versions may follow a channel automatically.
struct ChannelUpdateCondition {
  bool Enabled = false;
  std::string FromVersion;                      // lowest installed version that may update, inclusive
  std::string ToVersion;                        // highest installed version that may update, inclusive
  std::map<std::string, bool> ExcludeVersions;  // a present key excludes whatever its value
};

// A channel document.
struct Channel {
  std::string Version;  // the channel's current version
  std::vector<ChannelVersion> Versions;
  std::string InstallerUrl;  // where the executable of Version lies
  ChannelUpdateCondition Condition;
};

// What CheckUpdate found: the channel, and whether its version differs from the program's.
struct UpdateCheck {
  Channel channel;
  bool update_available = false;
};

// The channel table of the index at the HTTPS address `url`; fails when the index has no "channels".
core::Result<std::map<std::string, ChannelUrl>> GetUpdateIndex(const core::Context& context, const std::string& url);
// The channel document at the HTTPS address `url`; fails when its installer_url is empty.
core::Result<Channel> GetChannel(const core::Context& context, const std::string& url);
// Reads the index at `index_url` and the channel `channel_name` it names, and says whether the
// channel's version is a non-empty one other than the program's own.
core::Result<UpdateCheck> CheckUpdate(const core::Context& context, const std::string& index_url,
                                      const std::string& channel_name);
// Whether `version` is exactly the program's own version; logs it when so.
bool IsBinaryUpToDate(const std::string& version);
// Whether the update service may follow the channel on its own: an update is available, the
// condition is enabled, the program's version is not excluded and lies within the condition's
// range. Versions that do not parse are reported to the crash reporter and block the update.
bool checkChannelUpdateCondition(const Channel& channel, bool update_available);
// The download location of `version` as listed in the channel's versions.
core::Result<std::string> GetInstallerURL(const core::Context& context, const std::string& index_url,
                                          const std::string& channel_name, const std::string& version);

}  // namespace mivra::update
