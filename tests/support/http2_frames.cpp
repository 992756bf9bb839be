#include "http2_frames.hpp"

#include <nghttp2/nghttp2.h>

#include <memory>

namespace tamber::test_support {

namespace {

constexpr std::uint8_t HEADERS = 0x1;
constexpr std::uint8_t RST_STREAM = 0x3;
constexpr std::uint8_t SETTINGS = 0x4;
constexpr std::uint8_t GOAWAY = 0x7;
constexpr std::uint8_t CONTINUATION = 0x9;
// A bit of the flags byte, so it does not clash with SETTINGS, a frame type of the same value.
constexpr std::uint8_t END_HEADERS = 0x4;

// Keeps the low 24 bits, so a payload of 16 MiB or more would get a wrong length.
void put_u24(std::string& out, std::size_t n) {
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// The caller makes sure that four bytes exist at `at`. The casts to unsigned char stop bytes of
// 0x80 and above from being sign-extended into the higher ones.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// An HPACK integer with a 7-bit prefix (a string length without Huffman coding).
void put_length(std::string& out, std::size_t n) {
  // Below 127 the length fits the first byte. Otherwise that byte is 0x7f and the remainder
  // follows in groups of 7 bits, lowest first: 300 leaves 173, written as 0xad 0x01, and 127
  // itself becomes 0x7f 0x00. The first byte's top bit stays clear, which marks the string as not
  // Huffman-coded.
  if (n < 0x7f) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(0x7f);
  for (n -= 0x7f; n >= 0x80; n >>= 7)
    out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
}

}  // namespace

// Type, flags and stream are written as given, including the reserved top bit of the stream id.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string f;
  f.reserve(9 + payload.size());
  put_u24(f, payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0xff);
  f += static_cast<char>((stream >> 16) & 0xff);
  f += static_cast<char>((stream >> 8) & 0xff);
  f += static_cast<char>(stream & 0xff);
  f += payload;
  return f;
}

std::string h2_window_update(std::uint32_t stream, std::uint32_t increment) {
  const std::string payload{static_cast<char>(increment >> 24), static_cast<char>(increment >> 16),
                            static_cast<char>(increment >> 8), static_cast<char>(increment)};
  return h2_frame(0x8, 0, stream, payload);
}

std::string hpack_literals(const std::vector<control_api::Header>& fields) {
  std::string block;
  for (const control_api::Header& h : fields) {
    block += '\0';  // literal without indexing, new name
    put_length(block, h.name.size());
    block += h.name;
    put_length(block, h.value.size());
    block += h.value;
  }
  return block;
}

std::string hpack_indexed_literal(const control_api::Header& field) {
  std::string block(1, '\x40');  // literal with incremental indexing, new name
  put_length(block, field.name.size());
  block += field.name;
  put_length(block, field.value.size());
  block += field.value;
  return block;
}

std::string hpack_request(std::string_view method, std::string_view path,
                          const std::vector<control_api::Header>& headers) {
  std::vector<control_api::Header> fields{{":method", std::string(method)},
                                          {":scheme", "http"},
                                          {":authority", "127.0.0.1"},
                                          {":path", std::string(path)}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  return hpack_literals(fields);
}

std::string h2_client_start() {
  return std::string(H2_PREFACE) + h2_frame(0x4, 0, 0);
}

std::optional<std::uint32_t> goaway_code(const std::vector<H2Frame>& frames) {
  for (const H2Frame& f : frames) {
    // The payload opens with the last stream id in four bytes, and the error code follows at
    // offset 4. A shorter payload is passed over.
    if (f.type == GOAWAY && f.payload.size() >= 8)
      return get_u32(f.payload, 4);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> reset_code(const std::vector<H2Frame>& frames, std::uint32_t stream) {
  for (const H2Frame& f : frames) {
    if (f.type == RST_STREAM && f.stream == stream && f.payload.size() == 4)
      return get_u32(f.payload, 0);
  }
  return std::nullopt;
}

std::map<std::uint16_t, std::uint32_t> settings_of(const H2Frame& frame) {
  std::map<std::uint16_t, std::uint32_t> out;
  // Each parameter takes six bytes, two of identifier and four of value. Another frame type yields
  // an empty map, leftover bytes are ignored, and a repeated identifier keeps its last value.
  for (std::size_t at = 0; frame.type == SETTINGS && at + 6 <= frame.payload.size(); at += 6) {
    const auto id =
        static_cast<std::uint16_t>((static_cast<unsigned char>(frame.payload[at]) << 8) |
                                   static_cast<unsigned char>(frame.payload[at + 1]));
    out[id] = get_u32(frame.payload, at + 2);
  }
  return out;
}

// One inflater serves all blocks because HPACK's dynamic table carries over from block to block.
// The frames must therefore start at the connection's beginning and be in order; leaving out a
// header block could make later ones decode wrongly.
std::map<std::uint32_t, std::vector<std::string>> statuses_of(const std::vector<H2Frame>& frames) {
  std::map<std::uint32_t, std::vector<std::string>> out;
  nghttp2_hd_inflater* raw = nullptr;
  if (nghttp2_hd_inflate_new(&raw) != 0)
    return out;
  const std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> inflater(
      raw, nghttp2_hd_inflate_del);
  std::string block;
  for (const H2Frame& f : frames) {
    if (f.type != HEADERS && f.type != CONTINUATION)
      continue;
    block += f.payload;  // the server neither pads nor prioritises
    // A block may be split over CONTINUATION frames, and is decoded once END_HEADERS shows it is
    // whole.
    if ((f.flags & END_HEADERS) == 0)
      continue;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv{};
      int flags = 0;
      // Each call yields at most one field and returns the bytes it used; the final 1 says that
      // `in` reaches the end of the block.
      const auto n = nghttp2_hd_inflate_hd2(inflater.get(), &nv, &flags, in, left, 1);
      // After a decoding error the table is out of step with the server's, so the statuses found
      // so far are returned.
      if (n < 0)
        return out;
      in += n;
      left -= static_cast<std::size_t>(n);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status")
        out[f.stream].emplace_back(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      // Readies the inflater for the next block while keeping its dynamic table.
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater.get());
        break;
      }
      if (n == 0 && left == 0)
        break;
    }
    block.clear();
  }
  return out;
}

// Expects `bytes` to begin at a frame head; a client preface is not skipped. Given 20 bytes whose
// first frame has a 4-byte payload, that frame takes 13, and if the next is incomplete, rest is 7.
H2Frames parse_frames(std::string_view bytes) {
  H2Frames out;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const std::size_t length = (std::size_t{static_cast<unsigned char>(bytes[at])} << 16) |
                               (std::size_t{static_cast<unsigned char>(bytes[at + 1])} << 8) |
                               std::size_t{static_cast<unsigned char>(bytes[at + 2])};
    // `at` stays on the head of the cut frame, so rest counts that head too.
    if (at + 9 + length > bytes.size())
      break;
    out.frames.push_back(
        H2Frame{static_cast<std::uint8_t>(bytes[at + 3]), static_cast<std::uint8_t>(bytes[at + 4]),
                get_u32(bytes, at + 5) & 0x7fffffffu, std::string(bytes.substr(at + 9, length))});
    at += 9 + length;
  }
  out.rest = bytes.size() - at;
  return out;
}

}  // namespace tamber::test_support
