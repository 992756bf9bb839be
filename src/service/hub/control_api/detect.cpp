#include "service/hub/control_api/detect.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>

namespace tamber::control_api {
namespace {

constexpr std::string_view HTTP2_PREFACE{NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN};

}  // namespace

Protocol detect_protocol(std::string_view first_bytes) {
  const std::size_t n = std::min(first_bytes.size(), HTTP2_PREFACE.size());
  if (first_bytes.substr(0, n) != HTTP2_PREFACE.substr(0, n)) {
    return Protocol::http1;
  }
  return first_bytes.size() >= HTTP2_PREFACE.size() ? Protocol::http2 : Protocol::undecided;
}

}  // namespace tamber::control_api
