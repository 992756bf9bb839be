// Which protocol a connection speaks, told from its first bytes: a client that speaks HTTP/2
// without TLS (prior knowledge) begins with the connection preface, which no HTTP/1.1
// request can begin with; anything else is HTTP/1.1.
#pragma once

#include <string_view>

namespace tamber::control_api {

enum class Protocol {
  undecided,  // the bytes so far begin the preface but are not all of it: read more
  http1,
  http2,  // the bytes begin with the whole preface
};

Protocol detect_protocol(std::string_view first_bytes);

}  // namespace tamber::control_api
