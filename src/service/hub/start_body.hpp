// The start request's body: the content-type rule and the strict decoder of StartParams,
// whose messages (with their " at line L column C" suffix) are part of the API contract.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "service/hub/start_params.hpp"

namespace tamber::hub {

// True when a start body with this Content-Type value (the first one, or none) is taken as
// JSON: application/json with optional parameters, compared without regard to letter case.
bool is_json_content_type(std::optional<std::string_view> value);

// Decodes a whole body. On failure the error's message is the decoding message followed by
// its position suffix, e.g. "missing field `arg` at line 1 column 12".
Result<StartParams> decode_start_params(std::string_view body);

}  // namespace tamber::hub
