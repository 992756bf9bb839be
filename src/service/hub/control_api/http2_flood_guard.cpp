#include "service/hub/control_api/http2_flood_guard.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace tamber::control_api {
namespace {

// A frame other than DATA that does nothing for a request: anything but a header block
// (CONTINUATION frames with nothing in them included).
bool carries_nothing(std::uint8_t type, std::size_t length) {
  switch (type) {
    case NGHTTP2_HEADERS:
      return false;
    case NGHTTP2_CONTINUATION:
      return length == 0;
    default:
      return true;
  }
}

}  // namespace

// The walk begins by passing over the client's connection preface, which the session checks.
Http2FloodGuard::Http2FloodGuard() : skip_(NGHTTP2_CLIENT_MAGIC_LEN) {}

bool Http2FloodGuard::walk(std::span<const std::uint8_t> bytes, Streams& streams) {
  std::size_t at = 0;
  while (at < bytes.size() && !streams.ending()) {
    if (skip_ > 0) {
      const std::size_t n = std::min(skip_, bytes.size() - at);
      skip_ -= n;
      at += n;
      if (skip_ == 0 && data_stream_ != 0) {
        streams.data_walked(data_stream_);
        data_stream_ = 0;
      }
      continue;
    }
    const std::size_t n = std::min(want_ - have_, bytes.size() - at);
    std::memcpy(head_.data() + have_, bytes.data() + at, n);
    have_ += n;
    at += n;
    if (have_ < want_) {
      break;
    }
    const std::size_t length =
        (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | std::size_t{head_[2]};
    const std::uint8_t type = head_[3];
    const std::uint8_t flags = head_[4];
    if (want_ == FRAME_HEAD_LENGTH && type == NGHTTP2_DATA && (flags & NGHTTP2_FLAG_PADDED) != 0 &&
        length > 0) {
      want_ = FRAME_HEAD_LENGTH + 1;  // whether the DATA carries anything depends on its pad length
      continue;
    }
    const std::int32_t stream_id = static_cast<std::int32_t>(
        ((std::uint32_t{head_[5]} << 24) | (std::uint32_t{head_[6]} << 16) |
         (std::uint32_t{head_[7]} << 8) | std::uint32_t{head_[8]}) &
        0x7fffffffu);
    const bool padded_head = want_ > FRAME_HEAD_LENGTH;
    const bool idle = type == NGHTTP2_DATA ? !streams.data_does_work(stream_id, flags, length,
                                                                     padded_head ? head_[9] : 0)
                                           : carries_nothing(type, length);
    skip_ = length - (want_ - FRAME_HEAD_LENGTH);
    have_ = 0;
    want_ = FRAME_HEAD_LENGTH;
    if (type == NGHTTP2_DATA) {
      if (skip_ == 0) {
        streams.data_walked(stream_id);
      } else {
        data_stream_ = stream_id;
      }
    }
    // A header block costs what it is long, whether the request it carries is taken or not.
    const std::size_t units = idle ? 1
                              : type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION
                                  ? 1 + length / HEADER_BYTES_PER_FRAME
                                  : 0;
    if (units > 0 && !spend(units)) {
      return false;
    }
  }
  return true;
}

bool Http2FloodGuard::spend(std::size_t units) {
  if (allowance_ >= units) {
    allowance_ -= units;
    return true;
  }
  allowance_ = 0;
  return false;
}

void Http2FloodGuard::earn() {
  allowance_ = std::min(MAX_IDLE_FRAMES, allowance_ + IDLE_FRAMES_PER_PROGRESS);
}

void Http2FloodGuard::remember_reset(std::int32_t stream_id) {
  resets_[next_reset_] = stream_id;
  next_reset_ = (next_reset_ + 1) % resets_.size();
}

bool Http2FloodGuard::reset_lately(std::int32_t stream_id) const {
  return std::find(resets_.begin(), resets_.end(), stream_id) != resets_.end();
}

}  // namespace tamber::control_api
