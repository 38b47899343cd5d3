// Request and answer records of the Docker Engine API, with only the fields the program uses.
// Field names are the engine's own.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace mivra::docker {

// One entry of the container list.
struct ContainerSummary {
  std::string Id{};
  std::vector<std::string> Names{};  // each with a leading slash: "/mivra_api.1.x"
  std::string Image{};               // the reference the container was created from
  std::string ImageID{};
  std::string State{};   // "running", "exited", ...
  std::string Status{};  // e.g. "Up 3 minutes"
  std::map<std::string, std::string> Labels{};
};

// How a container is removed.
struct ContainerRemoveOptions {
  bool RemoveVolumes = false;  // its anonymous volumes too
  bool RemoveLinks = false;
  bool Force = false;  // kill it first when running
};

// What a log request returns.
struct ContainerLogsOptions {
  bool ShowStdout = true;
  bool ShowStderr = true;
  bool Follow = false;
  bool Timestamps = false;
};

// A command to run in a container.
struct ExecConfig {
  std::vector<std::string> Cmd{};
  bool AttachStdin = false;
  bool AttachStdout = true;
  bool AttachStderr = true;
  bool Tty = false;
  std::string User{};              // empty: the container's user
  std::string WorkingDir{};        // empty: the container's directory
  std::vector<std::string> Env{};  // extra NAME=value entries
};

// The state of an exec instance.
struct ExecInspect {
  std::string ID{};
  std::string ContainerID{};
  bool Running = false;
  int ExitCode = 0;
};

// The JSON conversions nlohmann-json finds by name; missing answer fields keep their defaults.
void from_json(const nlohmann::json& json, ContainerSummary& summary);  // NOLINT(readability-identifier-naming)
void to_json(nlohmann::json& json, const ExecConfig& config);           // NOLINT(readability-identifier-naming)
void from_json(const nlohmann::json& json, ExecInspect& inspect);       // NOLINT(readability-identifier-naming)

}  // namespace mivra::docker
