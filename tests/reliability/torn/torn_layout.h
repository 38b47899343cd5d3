// What the torn-write driver and its tests agree on: the files in the scratch directory, and how each
// operation marks the generation it wrote so that a reader tells the old file from the new one.
#pragma once

#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/go_format.h"

namespace mivra::torn {

// The configuration file in the scratch directory.
inline constexpr std::string_view kConfigName = "config.yml";
// The executable in the scratch directory.
inline constexpr std::string_view kExecutableName = "installer";
// The directory in the scratch directory whose trees are backed up.
inline constexpr std::string_view kBackupSourceName = "source";
// The version a backup at `moment` is taken of: three in turn, so that each backup's rotation (two kept)
// removes the directory of another version, or of its own before it is made anew.
inline std::string BackupVersion(std::time_t moment) { return "1.0." + std::to_string(moment % 3); }
// The moment of the first backup; each further one is a second later.
inline constexpr std::time_t kFirstBackupMoment = 1765772647;

// Marks `config` as generation `generation` in its first and in its last stored field.
inline void SetConfigGeneration(config::Config& config, std::int64_t generation) {
  config.Admins = {
      config::User{.AuthLink = "", .Email = core::Sprintf("admin-%d@example.com", generation), .Password = ""}};
  config.Cluster.StorageName = std::to_string(generation);
}

// The generation of `config`; nothing when its first and last stored fields do not name the same one.
inline std::optional<std::int64_t> ConfigGeneration(const config::Config& config) {
  std::int64_t generation = 0;
  const std::string& text = config.Cluster.StorageName;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), generation);
  if (failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  const config::User marked{.AuthLink = "", .Email = core::Sprintf("admin-%d@example.com", generation), .Password = ""};
  if (config.Admins.size() != 1 || config.Admins.front() != marked) return std::nullopt;
  return generation;
}

// The executable of generation `generation`: the version stub with a fixed-width trailer after its image,
// which the loader ignores.
inline std::string ExecutableOf(std::string_view stub, std::int64_t generation) {
  return std::string(stub) + core::Sprintf("\ngeneration %010d\n", generation);
}

// The generation of the executable `content`; nothing unless it is the version stub with a trailer.
inline std::optional<std::int64_t> ExecutableGeneration(std::string_view stub, std::string_view content) {
  constexpr std::string_view kPrefix = "\ngeneration ";
  constexpr std::size_t kTrailer = kPrefix.size() + 10 + 1;
  if (content.size() != stub.size() + kTrailer || !content.starts_with(stub) || !content.ends_with('\n'))
    return std::nullopt;
  const std::string_view trailer = content.substr(stub.size());
  if (!trailer.starts_with(kPrefix)) return std::nullopt;
  std::int64_t generation = 0;
  const char* digits = trailer.data() + kPrefix.size();
  const auto [end, failure] = std::from_chars(digits, digits + 10, generation);
  if (failure != std::errc{} || end != digits + 10) return std::nullopt;
  return generation;
}

// The configuration of the driver's backups in `dir`: the trees bin, config and certs under the source
// directory (the other sources are absent, so skipped), backed up into `dir`/backup.
inline config::Config BackupConfig(const std::string& dir) {
  config::Config config = config::GetDefaults();
  const std::string source = dir + "/" + std::string(kBackupSourceName);
  config.App.BackupDir = dir + "/backup";
  config.App.BinDir = source + "/bin";
  config.App.ConfigDir = source + "/config";
  config.Storage.CertFiles = source + "/certs";
  for (std::string* absent : {&config.Storage.RedisFiles, &config.Storage.PublicFiles, &config.Storage.RabbitMqFiles,
                              &config.Storage.InfluxDbFiles, &config.Storage.PostgreSqlFiles})
    *absent = source + "/absent";
  config.UpdateService.BackupRotation.StoreLast = 2;
  return config;
}

}  // namespace mivra::torn
