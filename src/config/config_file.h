// The configuration as a YAML file: reading over fresh defaults, saving, loading, the example.
#pragma once

#include <string>

#include "config/config.h"
#include "core/error.h"

namespace mivra::config {

// Reads the YAML file at `path` over a new configuration: present keys replace defaults,
// absent keys keep them, unknown keys are ignored, lists are replaced whole.
core::Result<Config> ReadConfig(const std::string& path);
// Reads the installed configuration at the default config path and makes it ConfigInstance().
core::Result<Config> LoadConfig();
// Writes `config` to `path` whole or not at all (mode 0640) and makes it ConfigInstance().
core::Result<void> SaveConfig(const std::string& path, const Config& config);
// SaveConfig to the record's own App.ConfigFile.
core::Result<void> SaveConfig(const Config& config);
// Saves a copy named mivra_install_config_<RFC 3339 time>.yml in the working directory; returns its path.
core::Result<std::string> SaveToTmpFile(const Config& config);
// Writes the short example file of -make-example-config.
core::Result<void> MakeExample(const std::string& path);
// The configuration last loaded or saved by this process.
Config ConfigInstance();
// The configuration as the YAML document SaveConfig writes.
std::string EncodeConfig(const Config& config);

}  // namespace mivra::config
