#include "update/channel.h"

#include <nlohmann/json.hpp>

#include "core/build_info.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "net/http_get.h"
#include "update/semver.h"
#include "update/update_client.h"

namespace mivra::update {
namespace {

using Json = nlohmann::json;

// Documents are decoded as lenient readers of JSON do: unknown keys are ignored, and a missing
// key or a null leaves its field as it was; a value of the wrong kind is an error naming the field.

core::Result<void> decode(const Json& value, const std::string& path, std::string& out);
core::Result<void> decode(const Json& value, const std::string& path, bool& out);
core::Result<void> decode(const Json& value, const std::string& path, ChannelVersion& out);
core::Result<void> decode(const Json& value, const std::string& path, ChannelUpdateCondition& out);
core::Result<void> decode(const Json& value, const std::string& path, Channel& out);
template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::map<std::string, T>& out);
template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::vector<T>& out);

core::Error mismatch(const Json& value, const std::string& path, std::string_view want) {
  return core::Errorf("cannot decode %s into %s of type %s", value.type_name(), path, want);
}

core::Result<void> decode(const Json& value, const std::string& path, std::string& out) {
  if (!value.is_string()) return std::unexpected(mismatch(value, path, "string"));
  out = value.get<std::string>();
  return {};
}

core::Result<void> decode(const Json& value, const std::string& path, bool& out) {
  if (!value.is_boolean()) return std::unexpected(mismatch(value, path, "boolean"));
  out = value.get<bool>();
  return {};
}

// The member `key` of the object `value` into `out`, unless it is missing or null.
template <class T>
core::Result<void> field(const Json& value, const char* key, const std::string& path, T& out) {
  const auto found = value.find(key);
  if (found == value.end() || found->is_null()) return {};
  return decode(*found, path + "." + key, out);
}

core::Result<void> decode(const Json& value, const std::string& path, ChannelVersion& out) {
  if (!value.is_object()) return std::unexpected(mismatch(value, path, "object"));
  if (auto decoded = field(value, "version", path, out.Version); !decoded) return decoded;
  return field(value, "installer_url", path, out.InstallerUrl);
}

template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::map<std::string, T>& out) {
  if (!value.is_object()) return std::unexpected(mismatch(value, path, "object"));
  for (const auto& [key, item] : value.items()) {
    T decoded{};
    if (!item.is_null()) {
      if (auto result = decode(item, path + "." + key, decoded); !result) return result;
    }
    out[key] = std::move(decoded);
  }
  return {};
}

template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::vector<T>& out) {
  if (!value.is_array()) return std::unexpected(mismatch(value, path, "array"));
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    T decoded{};
    if (!value[i].is_null()) {
      if (auto result = decode(value[i], core::Sprintf("%s[%d]", path, i), decoded); !result) return result;
    }
    out.push_back(std::move(decoded));
  }
  return {};
}

core::Result<void> decode(const Json& value, const std::string& path, ChannelUpdateCondition& out) {
  if (!value.is_object()) return std::unexpected(mismatch(value, path, "object"));
  if (auto decoded = field(value, "enabled", path, out.Enabled); !decoded) return decoded;
  if (auto decoded = field(value, "from_version", path, out.FromVersion); !decoded) return decoded;
  if (auto decoded = field(value, "to_version", path, out.ToVersion); !decoded) return decoded;
  return field(value, "exclude_versions", path, out.ExcludeVersions);
}

core::Result<void> decode(const Json& value, const std::string& path, Channel& out) {
  if (!value.is_object()) return std::unexpected(mismatch(value, path, "object"));
  if (auto decoded = field(value, "version", path, out.Version); !decoded) return decoded;
  if (auto decoded = field(value, "versions", path, out.Versions); !decoded) return decoded;
  if (auto decoded = field(value, "installer_url", path, out.InstallerUrl); !decoded) return decoded;
  return field(value, "condition", path, out.Condition);
}

core::Result<void> decode(const Json& value, const std::string& path, Index& out) {
  if (!value.is_object()) return std::unexpected(mismatch(value, path, "object"));
  const auto channels = value.find("channels");
  if (channels == value.end() || channels->is_null()) return {};
  out.Channels.emplace();
  return decode(*channels, path + ".channels", *out.Channels);
}

// The parser's message without its "[json.exception...] " tag.
std::string parseMessage(const Json::exception& error) {
  const std::string_view message = error.what();
  const std::size_t tag_end = message.starts_with('[') ? message.find("] ") : std::string_view::npos;
  return std::string(tag_end == std::string_view::npos ? message : message.substr(tag_end + 2));
}

template <class T>
core::Result<T> decodeDocument(const std::string& text, const std::string& name) {
  T document{};
  try {
    const Json value = Json::parse(text);
    if (value.is_null()) return document;
    if (auto decoded = decode(value, name, document); !decoded)
      return std::unexpected(decoded.error().Wrap("json: decode"));
  } catch (const Json::exception& error) {
    return std::unexpected(core::Errorf("json: decode: %s", parseMessage(error)));
  }
  return document;
}

// GETs `url` over HTTPS with the program's retries and decodes a 200 answer.
template <class T>
core::Result<T> fetch(const core::Context& context, const std::string& url, const std::string& name) {
  auto response = net::Get(context, url, {}, UpdateClientOptions());
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    return std::unexpected(core::Error(core::Sprintf("HTTP %d:\n%s\n", response->status, response->body))
                               .WithHttpStatus(response->status));
  }
  return decodeDocument<T>(response->body, name);
}

}  // namespace

core::Result<std::map<std::string, ChannelUrl>> GetUpdateIndex(const core::Context& context, const std::string& url) {
  auto index = fetch<Index>(context, url, "index");
  if (!index) return std::unexpected(index.error());
  if (!index->Channels) return std::unexpected(core::Errorf("failed to check update: channels not found at: %q", url));
  return std::move(*index->Channels);
}

core::Result<Channel> GetChannel(const core::Context& context, const std::string& url) {
  logger::Get().Infof("get channel from %q", url);
  auto channel = fetch<Channel>(context, url, "channel");
  if (!channel) return std::unexpected(channel.error());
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
  if (version != build::Version()) return false;
  logger::Get().Infof("current Installer version is up to date: %s", version);
  return true;
}

bool checkChannelUpdateCondition(const Channel& channel, bool update_available) {
  const ChannelUpdateCondition& condition = channel.Condition;
  if (!update_available || !condition.Enabled) return false;
  const std::string current = build::Version();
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
  return *from <= *own && *own <= *to;
}

core::Result<std::string> GetInstallerURL(const core::Context& context, const std::string& index_url,
                                          const std::string& channel_name, const std::string& version) {
  auto check = CheckUpdate(context, index_url, channel_name);
  if (!check) return std::unexpected(check.error());
  for (const ChannelVersion& entry : check->channel.Versions) {
    if (entry.Version != version) continue;
    if (entry.InstallerUrl.empty()) return std::unexpected(core::Errorf("empty installer URL for version %q", version));
    return entry.InstallerUrl;
  }
  return std::unexpected(core::Errorf("failed to find version %q in %q channel %q", version, index_url, channel_name));
}

}  // namespace mivra::update
