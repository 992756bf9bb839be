// The token file: the service reads its token from the file that its arguments name.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/os_string.hpp"
#include "platform/result.hpp"
#include "service/hub/control_api/auth_token.hpp"

namespace tamber::service_host {

inline constexpr std::string_view AUTH_TOKEN_FILE_FLAG = "--auth-token-file";

// The largest token file the service reads: far more than any token, so that a file named by
// mistake (a log, a device's worth of zeros) is refused rather than read into memory whole.
inline constexpr std::size_t AUTH_TOKEN_FILE_MAX_BYTES = 65536;

// Finds the token-file flag in `arguments` (the first occurrence only), reads the file named
// by the element after it (at most AUTH_TOKEN_FILE_MAX_BYTES: a larger one fails to read) and
// returns its content without surrounding white space.
Result<control_api::AuthToken> load_auth_token(const std::vector<platform::OsString>& arguments);

}  // namespace tamber::service_host
