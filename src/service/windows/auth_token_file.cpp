#include "service/windows/auth_token_file.hpp"

#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "text/token_text.hpp"
#include "text/utf8.hpp"

namespace tamber::service_host {

Result<control_api::AuthToken> load_auth_token(const std::vector<platform::OsString>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (platform::to_text_lossy(arguments[i]) != AUTH_TOKEN_FILE_FLAG) {
      continue;
    }
    if (i + 1 == arguments.size()) {
      break;
    }
    Result<std::string> content =
        platform::read_file_prefix(arguments[i + 1], AUTH_TOKEN_FILE_MAX_BYTES);
    if (!content) {
      return Error("failed to read helper auth token", std::move(content).error());
    }
    if (content.value().size() > AUTH_TOKEN_FILE_MAX_BYTES) {
      return Error("failed to read helper auth token",
                   Error("the file is larger than " + std::to_string(AUTH_TOKEN_FILE_MAX_BYTES) +
                         " bytes, which no token is"));
    }
    if (!text::is_valid_utf8(content.value())) {
      return Error("failed to read helper auth token", Error("stream did not contain valid UTF-8"));
    }
    // One leading byte order mark and the white space around the token are no part of it.
    const std::string_view token = text::token_text(content.value());
    if (token.empty()) {
      return Error("empty helper auth token");
    }
    return control_api::AuthToken(std::string(token));
  }
  return Error("missing helper auth token file");
}

}  // namespace tamber::service_host
