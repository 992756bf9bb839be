// HTTP/2 as raw bytes, for tests that must send what no well-behaved client would (frames cut
// short, frames on the wrong stream, requests whose replies are never read) and check what the
// server wrote back without a client session of their own.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/control_api/replies.hpp"

namespace tamber::test_support {

inline constexpr std::string_view H2_PREFACE{NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN};

// One frame: the 9-byte head and the payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload = {});

std::string h2_window_update(std::uint32_t stream, std::uint32_t increment);

// An HPACK header block of literal fields, neither indexed nor Huffman-coded.
std::string hpack_literals(const std::vector<control_api::Header>& fields);

// The header block of a request: its pseudo-header fields, then `headers`.
std::string hpack_request(std::string_view method, std::string_view path,
                          const std::vector<control_api::Header>& headers);

// A field as an HPACK literal that enters the decoder's dynamic table, where the first entry
// is then referred to by the single byte HPACK_FIRST_DYNAMIC.
std::string hpack_indexed_literal(const control_api::Header& field);
inline constexpr char HPACK_FIRST_DYNAMIC = static_cast<char>(0x80 | 62);

// What a client sends before its first request: the preface and an empty SETTINGS frame.
std::string h2_client_start();

struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

struct H2Frames {
  std::vector<H2Frame> frames;
  // Bytes after the last whole frame: a frame cut short.
  std::size_t rest = 0;
};

H2Frames parse_frames(std::string_view bytes);

// The error code of the first GOAWAY frame.
std::optional<std::uint32_t> goaway_code(const std::vector<H2Frame>& frames);
// The error code of the first RST_STREAM frame on `stream`.
std::optional<std::uint32_t> reset_code(const std::vector<H2Frame>& frames, std::uint32_t stream);
// The parameters of a SETTINGS frame, by identifier.
std::map<std::uint16_t, std::uint32_t> settings_of(const H2Frame& frame);
// The :status of every header block the server sent, by stream, decoded in order as one
// HPACK decoder (the client's) would.
std::map<std::uint32_t, std::vector<std::string>> statuses_of(const std::vector<H2Frame>& frames);

}  // namespace tamber::test_support
