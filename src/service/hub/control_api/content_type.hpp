// Which Content-Type values make a start body JSON.
#pragma once

#include <optional>
#include <string_view>

namespace tamber::control_api {

// True when a start body with this Content-Type value (the first one, or none) is taken as
// JSON: application/json with optional parameters, compared without regard to letter case.
bool is_json_content_type(std::optional<std::string_view> value);

}  // namespace tamber::control_api
