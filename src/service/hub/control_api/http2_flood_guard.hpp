// The HTTP/2 connection's guard against floods of frames that cost the server work but move
// no request on. It walks the bytes the client sends apart from nghttp2's own parsing, so that
// every frame is counted, those the session passes over without a callback included; it holds
// the connection's allowance of such frames, and the streams the server reset lately. It does
// no I/O and knows nothing of the session: the connection tells it what a DATA frame does.
//
// Why not nghttp2's own limits alone (as of 1.52, the version Debian 12 ships, with the
// rapid-reset fix backported):
// - nghttp2_option_set_stream_reset_rate_limit counts only the RST_STREAM frames the client
//   sends, and by the clock (a burst of 1000, then 33 a second): resets the client makes the
//   server send (a malformed request, a zero window update) and every other kind of frame go
//   uncounted, and a flood kept under the rate goes on for ever.
// - nghttp2_option_set_max_settings bounds the entries of one SETTINGS frame, not how many
//   SETTINGS frames come.
// - nghttp2_option_set_max_outbound_ack bounds the SETTINGS and PING acknowledgements queued
//   and not yet sent: a client that reads its acknowledgements never reaches it, however many
//   PINGs it sends.
// - PRIORITY, WINDOW_UPDATE, empty DATA or CONTINUATION, DATA on closed streams and frames of
//   unknown type have no limit at all.
// So every such frame is counted here against what the connection gets done (a reply sent),
// with no clock: a connection that gets nothing done is ended after MAX_IDLE_FRAMES of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tamber::control_api {

class Http2FloodGuard {
 public:
  // Frames that carry nothing for a request (SETTINGS, PING, PRIORITY, WINDOW_UPDATE,
  // RST_STREAM, empty CONTINUATION, unknown types, and DATA that no stream takes), with the
  // streams the server resets, may run this far ahead of the progress the connection makes:
  // each earn() gives IDLE_FRAMES_PER_PROGRESS back, up to this bound.
  static constexpr std::size_t MAX_IDLE_FRAMES = 10000;
  static constexpr std::size_t IDLE_FRAMES_PER_PROGRESS = 4;
  // A header block spends one frame for each HEADER_BYTES_PER_FRAME begun, whether its
  // request is taken or not.
  static constexpr std::size_t HEADER_BYTES_PER_FRAME = 4096;
  // The frame head (length, type, flags, stream), which nghttp2's public header does not name.
  static constexpr std::size_t FRAME_HEAD_LENGTH = 9;

  Http2FloodGuard();

  // What the walk asks of the connection it guards.
  class Streams {
   public:
    // Whether a DATA frame moves a request on: it ends one, or carries body bytes a stream
    // still takes. `pad_length` is the frame's pad length field (0 when not padded).
    virtual bool data_does_work(std::int32_t stream_id, std::uint8_t flags, std::size_t length,
                                std::size_t pad_length) = 0;
    // A DATA frame on `stream_id` has been walked to its end.
    virtual void data_walked(std::int32_t stream_id) = 0;
    // The connection is ending already: the rest of the bytes need no walk.
    virtual bool ending() const = 0;

   protected:
    ~Streams() = default;
  };

  // Walks the next bytes the client sent, starting with the connection preface. Returns false
  // when the frames in them spend more than the allowance left, as soon as they do (the walk
  // stops there): the connection is to end with ENHANCE_YOUR_CALM.
  bool walk(std::span<const std::uint8_t> bytes, Streams& streams);

  // Spends `units` of the allowance; false, with nothing left, when there is not that much.
  bool spend(std::size_t units = 1);
  // The connection got something done (a reply frame went out).
  void earn();
  std::size_t allowance() const { return allowance_; }

  // The streams the server reset last: the client may still send on them, not knowing.
  void remember_reset(std::int32_t stream_id);
  bool reset_lately(std::int32_t stream_id) const;
  static constexpr std::size_t REMEMBERED_RESETS = 128;

 private:
  std::size_t allowance_ = MAX_IDLE_FRAMES;

  // The walk's place in the byte stream.
  std::size_t skip_;      // bytes to pass over: the connection preface, then each payload
  std::size_t have_ = 0;  // bytes of `head_` gathered
  std::size_t want_ = FRAME_HEAD_LENGTH;  // the frame head, and the pad length of padded DATA
  std::array<std::uint8_t, FRAME_HEAD_LENGTH + 1> head_{};
  std::int32_t data_stream_ = 0;  // the stream of the DATA frame whose payload is passed over

  std::array<std::int32_t, REMEMBERED_RESETS> resets_{};
  std::size_t next_reset_ = 0;
};

}  // namespace tamber::control_api
