// Reading the engine's JSON answers into records: whole answers decoded with a message naming what
// was asked for.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/go_format.h"
#include "core/json_field.h"
#include "docker/engine_client.h"

namespace mivra::docker {

// Sends the request and decodes its JSON answer into T; an answer of the wrong shape is an error
// naming `what`.
template <class T>
core::Result<T> GetJson(EngineClient& client, const core::Context& context, const EngineRequest& request,
                        std::string_view what) {
  auto json = client.SendJson(context, request);
  if (!json) return std::unexpected(json.error());
  try {
    return json->get<T>();
  } catch (const std::exception& error) {
    return std::unexpected(core::Errorf("failed to decode %s: %s", what, error.what()));
  }
}

}  // namespace mivra::docker
