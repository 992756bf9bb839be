// The raw bytes of one HTTP/2 connection, through the service's own sans-IO session. The
// first input byte sets the size of the pieces the bytes arrive in (low seven bits) and
// whether the connection preface is put in front of the rest (high bit clear), so that the
// fuzzer spends its time on frames rather than on rediscovering the preface.
//
// Checks: the session never crashes or leaks, stops wanting input once it has closed, and
// what it sends is a sequence of whole frames that begins with its SETTINGS.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "routes.hpp"
#include "service/hub/control_api/http2_server_session.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace {

namespace control_api = tamber::control_api;
using tamber::fuzz::routes;

constexpr std::string_view PREFACE{NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN};
constexpr std::uint8_t SETTINGS = 0x4;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http2_session_fuzzer: %s\n", what);
  std::abort();
}

void check_frames(const std::vector<std::uint8_t>& sent) {
  std::size_t at = 0;
  bool first = true;
  while (at < sent.size()) {
    if (sent.size() - at < 9)
      fail("output ends inside a frame header");
    const std::size_t length = (std::size_t{sent[at]} << 16) | (std::size_t{sent[at + 1]} << 8) |
                               std::size_t{sent[at + 2]};
    if (first && sent[at + 3] != SETTINGS)
      fail("the server's first frame is not SETTINGS");
    first = false;
    at += 9;
    if (sent.size() - at < length)
      fail("output ends inside a frame payload");
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t piece = (data[0] & 0x7F) == 0 ? size : std::size_t{data[0] & 0x7Fu};
  std::vector<std::uint8_t> input;
  if ((data[0] & 0x80) == 0)
    input.assign(PREFACE.begin(), PREFACE.end());
  input.insert(input.end(), data + 1, data + size);

  control_api::Http2ServerSession connection(routes());
  std::vector<std::uint8_t> sent;
  // Blocking work runs as soon as it is handed out, where the driver would run it on its pool.
  const auto drain = [&] {
    for (;;) {
      std::vector<control_api::Http2ServerSession::Work> work = connection.take_work();
      for (auto& w : work)
        connection.complete(w.stream_id, w.run());
      const auto out = connection.take_output();
      if (out.empty() && work.empty())
        break;
      sent.insert(sent.end(), out.begin(), out.end());
    }
  };
  drain();
  std::size_t at = 0;
  while (at < input.size() && connection.wants_read()) {
    const std::size_t n = std::min(piece, input.size() - at);
    const auto result = connection.receive(std::span(input).subspan(at, n));
    at += n;
    drain();
    if (!result.ok() && (connection.wants_read() || connection.wants_write_ForTesting()))
      fail("a failed receive left the connection open");
  }
  check_frames(sent);
  return 0;
}
