#include "docker/engine_types.h"

#include "core/json_field.h"

namespace mivra::docker {

void from_json(const nlohmann::json& json, ContainerSummary& summary) {
  core::ReadField(json, "Id", summary.Id);
  core::ReadField(json, "Names", summary.Names);
  core::ReadField(json, "Image", summary.Image);
  core::ReadField(json, "ImageID", summary.ImageID);
  core::ReadField(json, "State", summary.State);
  core::ReadField(json, "Status", summary.Status);
  core::ReadField(json, "Labels", summary.Labels);
}

void to_json(nlohmann::json& json, const ExecConfig& config) {
  json = nlohmann::json{{"Cmd", config.Cmd},
                        {"AttachStdin", config.AttachStdin},
                        {"AttachStdout", config.AttachStdout},
                        {"AttachStderr", config.AttachStderr},
                        {"Tty", config.Tty},
                        {"User", config.User},
                        {"WorkingDir", config.WorkingDir}};
  if (!config.Env.empty()) json["Env"] = config.Env;
}

void from_json(const nlohmann::json& json, ExecInspect& inspect) {
  core::ReadField(json, "ID", inspect.ID);
  core::ReadField(json, "ContainerID", inspect.ContainerID);
  core::ReadField(json, "Running", inspect.Running);
  core::ReadField(json, "ExitCode", inspect.ExitCode);
}

}  // namespace mivra::docker
