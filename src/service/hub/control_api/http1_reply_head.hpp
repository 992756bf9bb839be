// The head of an HTTP/1.1 reply, written without Beast's serializer.
#pragma once

#include <string>

#include "service/hub/control_api/replies.hpp"

namespace tamber::control_api {

// Writes into `out` the status line and header block that Beast's serializer writes for
// `response` with Content-Length and, where needed, Connection set for `keep_alive`; the body
// follows it unchanged. Returns false, leaving `out` unspecified, for a response it does not
// cover (one that names its own framing headers, or a status that has no body), which then
// goes through Beast. Reusing `out` from request to request keeps replies free of allocations.
bool write_response_head(const Response& response, unsigned version, bool keep_alive,
                         std::string& out);

}  // namespace tamber::control_api
