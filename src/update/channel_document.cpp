/*
 * Turns the JSON text of an index or a channel into structs. decodeDocument parses the text and
 * starts a descent through the decode overloads: those for structs look up their keys through
 * field, which calls the overload for the member's type, and those for maps and arrays decode
 * their items likewise. A path such as channel.versions[1].installer_url grows on the way down and
 * ends up in the error, so that a wrong value can be located. The first error stops the descent.
 */
#include "update/channel_document.h"

#include <nlohmann/json.hpp>

#include "core/go_format.h"

namespace mivra::update {
namespace {

using Json = nlohmann::json;

// Documents are decoded as lenient readers of JSON do: unknown keys are ignored, and a missing
// key or a null leaves its field as it was; a value of the wrong kind is an error naming the field.

core::Result<void> decode(const Json& value, const std::string& path, std::string& out);
// The templates below find these overloads only if they are declared before them, so a new type
// decoded through field or a container needs a line here. Index has none because only
// decodeDocument, which follows its definition, decodes one.
core::Result<void> decode(const Json& value, const std::string& path, bool& out);
core::Result<void> decode(const Json& value, const std::string& path, ChannelVersion& out);
core::Result<void> decode(const Json& value, const std::string& path, ChannelUpdateCondition& out);
core::Result<void> decode(const Json& value, const std::string& path, Channel& out);
template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::map<std::string, T>& out);
template <class T>
core::Result<void> decode(const Json& value, const std::string& path, std::vector<T>& out);

// A number as a channel's version gives "cannot decode number into channel.version of type
// string".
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
  // On a value that is not an object, find returns end, so a wrong value would pass for an object
  // without the key. The callers therefore check is_object first.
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
    // Unlike a null member of a struct, a null item still makes an entry, with the default value
    // of T. In exclude_versions, {"1.2.0": null} becomes a false entry, and its presence alone
    // excludes that version.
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
  // An array replaces what out held, whereas the map overload adds to it.
  out.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A null item becomes a default element rather than being skipped, so positions stay those of
    // the array: in [null, {...}] the object is still element 1.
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
  // A failure leaves the fields decoded so far in place. That stays unseen, because decodeDocument
  // returns the error and drops the half-filled document.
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
  // The map must exist before decode can take a reference to it. It is created only once the key
  // is known to hold a value, so that an unset optional keeps meaning "no channels given".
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
    // A text of just null counts as an empty document. The index then has no channels and the
    // channel no installer URL, so GetUpdateIndex and GetChannel refuse it a step later.
    if (value.is_null()) return document;
    if (auto decoded = decode(value, name, document); !decoded)
      return std::unexpected(decoded.error().Wrap("json: decode"));
  } catch (const Json::exception& error) {
    // Mostly reached by text that is not JSON, since the overloads test a value's kind before
    // reading it. Catching the library's base class covers its other exceptions as well.
    return std::unexpected(core::Errorf("json: decode: %s", parseMessage(error)));
  }
  return document;
}

}  // namespace

core::Result<Index> DecodeIndex(const std::string& text) { return decodeDocument<Index>(text, "index"); }

core::Result<Channel> DecodeChannel(const std::string& text) { return decodeDocument<Channel>(text, "channel"); }

}  // namespace mivra::update
