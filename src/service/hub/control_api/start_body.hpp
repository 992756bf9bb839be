// The start request's body: the strict decoder of supervisor::StartParams, whose messages (with
// their " at line L column C" suffix) are part of the API contract.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "service/hub/supervisor/start_params.hpp"

namespace tamber::control_api {

// Decodes a whole body. On failure the error's message is the decoding message followed by
// its position suffix, e.g. "missing field `arg` at line 1 column 12".
Result<supervisor::StartParams> decode_start_params(std::string_view body);

}  // namespace tamber::control_api
