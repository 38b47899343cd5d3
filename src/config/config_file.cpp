#include "config/config_file.h"

#include <yaml-cpp/yaml.h>

#include <ctime>
#include <filesystem>
#include <mutex>

#include "config/config_fields.h"
#include "core/files.h"
#include "core/go_format.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "net/dns.h"

namespace mivra::config {
namespace {

std::mutex instance_mutex;
Config instance;

void setInstance(const Config& config) {
  std::lock_guard lock(instance_mutex);
  instance = config;
}

template <class T>
concept Record = requires(T& record) {
  VisitFields(record, [](const char*, auto&) {});
};

// Writing: every field in field order, empty values included.
void encode(YAML::Emitter& out, const std::string& text) { out << YAML::DoubleQuoted << text; }
void encode(YAML::Emitter& out, std::int64_t number) { out << number; }
void encode(YAML::Emitter& out, bool flag) { out << YAML::TrueFalseBool << flag; }
template <Record T>
void encode(YAML::Emitter& out, const T& record);
template <class Item>
void encode(YAML::Emitter& out, const std::vector<Item>& items) {
  out << YAML::BeginSeq;
  for (const Item& item : items) encode(out, item);
  out << YAML::EndSeq;
}
template <Record T>
void encode(YAML::Emitter& out, const T& record) {
  out << YAML::BeginMap;
  VisitFields(record, [&out](const char* key, const auto& field) {
    out << YAML::Key << key << YAML::Value;
    encode(out, field);
  });
  out << YAML::EndMap;
}

// Reading: a present key replaces the value, a null one empties it, an absent one keeps it.
template <class Scalar>
requires(!Record<Scalar>) void decode(const YAML::Node& node, Scalar& value) {
  value = node.IsNull() ? Scalar{} : node.as<Scalar>();
}
template <Record T>
void decode(const YAML::Node& node, T& record);
template <class Item>
void decode(const YAML::Node& node, std::vector<Item>& items) {
  items.clear();
  if (node.IsNull()) return;
  if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<Item>>(node.Mark());
  for (const YAML::Node& element : node) {
    Item item{};
    decode(element, item);
    items.push_back(std::move(item));
  }
}
template <Record T>
void decode(const YAML::Node& node, T& record) {
  if (node.IsNull()) return;
  if (!node.IsMap()) throw YAML::TypedBadConversion<T>(node.Mark());
  VisitFields(record, [&node](const char* key, auto& field) {
    if (const YAML::Node child = node[key]) decode(child, field);
  });
}

}  // namespace

std::string EncodeConfig(const Config& config) {
  YAML::Emitter out;
  out.SetOutputCharset(YAML::EmitNonAscii);
  encode(out, config);
  return std::string(out.c_str()) + "\n";
}

core::Result<Config> ReadConfig(const std::string& path) {
  auto text = core::ReadFile(path, core::kMaxYamlFileSize);
  if (!text) return std::unexpected(text.error());
  auto fresh = NewConfig();
  if (!fresh) return std::unexpected(fresh.error().Wrap("failed to get new config"));
  Config config = *fresh;
  try {
    const YAML::Node document = YAML::Load(*text);
    if (!document.IsDefined() || document.IsNull()) throw YAML::ParserException(YAML::Mark::null_mark(), "EOF");
    decode(document, config);
  } catch (const YAML::Exception& failure) {
    return std::unexpected(core::Errorf("failed to decode config %q: %w", path, core::Error(failure.what())));
  }
  if (config.App.Key.empty()) {
    auto key = NewAppKey();
    if (!key) return std::unexpected(key.error().Wrap("failed to generate APP_KEY"));
    config.App.Key = *key;
  }
  for (std::string& secret : config.Secrets()) core::RegisterSecret(std::move(secret));
  UpdateDockerRepoBase(config.DockerRegistryDnsDealer);
  if (config.App.Debug) logger::Get().SetLevel(logger::Level::Debug);
  return config;
}

core::Result<Config> LoadConfig() {
  const std::string path = GetDefaults().App.ConfigFile;
  if (!core::PathExists(path)) {
    return std::unexpected(core::Errorf("can't find installation by config: %q", path));
  }
  auto config = ReadConfig(path);
  if (!config) return std::unexpected(core::Errorf("failed to read config %q: %w", path, config.error()));
  logger::Get().Debugf("load config from %s: %s", path, "MIVRA");
  setInstance(*config);
  return config;
}

core::Result<void> SaveConfig(const std::string& path, const Config& config) {
  for (std::string& secret : config.Secrets()) core::RegisterSecret(std::move(secret));
  if (auto saved = core::WriteFileAtomic(path, 0640, EncodeConfig(config)); !saved) return saved;
  setInstance(config);
  return {};
}

core::Result<void> SaveConfig(const Config& config) { return SaveConfig(config.App.ConfigFile, config); }

core::Result<std::string> SaveToTmpFile(const Config& config) {
  std::error_code failure;
  const auto directory = std::filesystem::current_path(failure);
  if (failure) {
    return std::unexpected(core::SystemError("getwd", failure.value()).Wrap("failed to get work directory"));
  }
  const std::string path =
      (directory / ("mivra_install_config_" + core::FormatRfc3339(std::time(nullptr)) + ".yml")).string();
  if (auto saved = SaveConfig(path, config); !saved) {
    return std::unexpected(core::Errorf("failed to save temporary config %q: %w", path, saved.error()));
  }
  return path;
}

core::Result<void> MakeExample(const std::string& path) {
  const auto address = net::OutboundIPv4();
  const std::string host = address && !address->empty() ? *address : "mivra.example.com";
  const std::string example =
      "admins: # list of admins which will be created after installation\n"
      "  - email: admin@example.com\n"
      "  - email: operator@example.com\n"
      "app:\n"
      "  host: " +
      host + "  # hostname or IP address which will be used by parts of application\n";
  if (auto written = core::WriteFileAtomic(path, 0644, example); !written) {
    return std::unexpected(written.error().Wrap("failed to save config"));
  }
  return {};
}

Config ConfigInstance() {
  std::lock_guard lock(instance_mutex);
  return instance;
}

}  // namespace mivra::config
