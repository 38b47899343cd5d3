// The update index and channel documents read from their JSON text, as lenient readers of JSON do:
// unknown keys are ignored, a missing key or a null keeps its field, a value of the wrong kind is an error.
#pragma once

#include <string>

#include "core/error.h"
#include "update/channel.h"

namespace mivra::update {

// The update index in `text`; "json: decode: <cause>" when it is not one.
core::Result<Index> DecodeIndex(const std::string& text);
// The channel document in `text`; "json: decode: <cause>" when it is not one.
core::Result<Channel> DecodeChannel(const std::string& text);

}  // namespace mivra::update
