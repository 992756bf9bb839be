// HTTP/2 without TLS (prior knowledge). The protocol work (framing, HPACK, flow control,
// stream states) is nghttp2's; Http2ServerSession feeds it bytes, hands each complete request to
// the route table and queues the responses. It does no I/O itself, so it can be driven from
// memory in tests and from a socket by serve_http2 (http2_driver.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "service/hub/control_api/connection_limits.hpp"
#include "service/hub/control_api/http2_flood_guard.hpp"
#include "service/hub/control_api/route_table.hpp"

struct nghttp2_session;

namespace tamber::control_api {

class Http2ServerSession {
 public:
  // Makes a server session and queues its initial SETTINGS (the stream and header-list limits
  // below; the library's defaults otherwise). If the session cannot be made, the connection
  // is closed from the start: it wants nothing more to read or write, and receive() returns
  // why.
  explicit Http2ServerSession(std::shared_ptr<const RouteTable> routes);
  ~Http2ServerSession();

  // The session and its streams point back at this object.
  Http2ServerSession(const Http2ServerSession&) = delete;
  Http2ServerSession& operator=(const Http2ServerSession&) = delete;

  // Feeds bytes read from the peer, starting with the connection preface. Every request
  // whose head (or, for a start request that needs it, head and whole body) is complete is
  // dispatched before this returns, and its response is queued, or its blocking work is
  // handed out by take_work(). A protocol error that the session can report queues a GOAWAY
  // and ends reading; a fatal one (a bad preface, for instance, or memory running out)
  // closes the connection at once and is returned.
  Result<void> receive(std::span<const std::uint8_t> bytes);

  // The bytes to write to the peer next, at most about OUTPUT_CHUNK at a time; empty when
  // there is nothing to send now. The span stays valid until the next take_output().
  std::span<const std::uint8_t> take_output();

  // A stream's blocking work, for the driver to run away from its worker.
  struct Work {
    std::int32_t stream_id;
    std::function<Response()> run;
  };
  // The work of the streams decided since the last call (by receive() or take_output()). The
  // driver runs each and hands the response to complete().
  std::vector<Work> take_work();
  // The client has gone: the work of every open stream is told to give up (its token is
  // stopped). A stream's own close, a reset among them, does the same for that stream.
  void abandon_work();
  // Queues the response that a stream's work produced. If the stream has closed meanwhile
  // (reset by the client, or the whole connection gone), nobody waits for it and it is dropped.
  // Every piece of work handed out is completed once, whether or not its stream still lives.
  void complete(std::int32_t stream_id, Response response);

  // The connection's record of who is at its other end, which every request carries.
  void set_peer(std::shared_ptr<ConnectionPeer> peer) { peer_ = std::move(peer); }

  // Whether any stream is open, and whether one of them is still receiving its request head.
  bool has_streams() const { return !streams_.empty(); }
  bool receiving_head() const;

  // Counts what moves the connection's streams on: a head or a body complete, body bytes a
  // stream takes, reply frames sent, a stream closed. A driver that sees it unchanged for
  // long, with streams open and no work running, is looking at a client that has stalled.
  std::uint64_t progress() const { return progress_; }

  // Queues a GOAWAY (NO_ERROR, with the last stream the connection has taken) before the
  // driver closes the connection for a time limit: the client learns which of its requests
  // were taken and that it should open a new connection, instead of seeing only its end.
  void say_goodbye();

  // False once the session has nothing more to receive: the driver flushes what
  // take_output() gives and then closes the connection.
  bool wants_read() const;
  // Whether the session has bytes to send, and why the connection closed early, if it did (a
  // fatal session error); the driver learns both from take_output() and receive().
  bool wants_write_ForTesting() const;
  const std::optional<Error>& failure_ForTesting() const { return failure_; }

  static constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;
  // Reply bytes built but not yet sent beyond which no further request is answered until
  // the client has taken some. One reply may be larger; it is never cut. So a reply as large
  // as a full log (several megabytes) is built only once the one before it has gone out, and a
  // connection holds at most one such reply that the socket has not taken.
  static constexpr std::size_t MAX_QUEUED_REPLY_BYTES = 1024 * 1024;

  // Announced in the first SETTINGS frame and held to. Streams open at once; a stream beyond
  // them is refused (REFUSED_STREAM), and so is one while the work of streams the client has
  // already reset still runs and would take the count beyond them.
  static constexpr std::uint32_t MAX_CONCURRENT_STREAMS = 100;
  // A request's header block, decoded, counted as HTTP/2 counts it (each field's name and value
  // and 32 bytes). HTTP/1.1 heads may have 8 KiB; the 32 bytes a field add here make room for
  // twice that, so that any head HTTP/1.1 takes passes over HTTP/2 too unless it has hundreds
  // of fields. A larger one is answered 431 without being stored.
  static constexpr std::uint32_t MAX_HEADER_LIST_SIZE = 16 * 1024;
  // Frames that carry nothing for a request are bounded by the flood guard
  // (Http2FloodGuard::MAX_IDLE_FRAMES ahead of the progress the connection makes).
  // A header list that decodes to more than this is not answered 431: the connection ends
  // with GOAWAY (ENHANCE_YOUR_CALM) and the rest is not decoded. HPACK lets a byte stand for
  // a field of kilobytes, and checking every decoded field is where such a block costs.
  static constexpr std::size_t MAX_DECODED_HEADER_LIST = 4 * MAX_HEADER_LIST_SIZE;
  // Requests rejected one after the other (4xx) after which the connection ends: the last
  // reply goes out, then a GOAWAY (NO_ERROR).
  static constexpr std::size_t MAX_REJECTED_REQUESTS = control_api::MAX_REJECTED_REQUESTS;

 private:
  struct Stream;
  struct Frame;
  struct Callbacks;
  friend struct Callbacks;

  struct GuardedStreams;

  // What nghttp2 reports, forwarded by Callbacks.
  int on_begin_headers(const Frame& frame);
  int on_header(const Frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const Frame& frame);
  int on_data_chunk(std::int32_t stream_id, std::string_view data);
  int on_stream_close(std::int32_t stream_id);
  int on_begin_frame(std::uint8_t type, std::int32_t stream_id);
  int on_frame_send(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id);
  std::ptrdiff_t read_reply(Stream& stream, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags);

  Stream* find(std::int32_t stream_id);
  void open_stream(std::int32_t stream_id);
  void close_stream(std::int32_t stream_id);
  void fail(Error error);
  Result<void> receive_frames(std::span<const std::uint8_t> bytes);
  void gather_output();
  bool data_does_work(std::int32_t stream_id, std::uint8_t flags, std::size_t length,
                      std::size_t pad_length);
  void answer_data_on_closed_streams();
  int spend_idle_frame(std::size_t units = 1);
  void earn_progress();
  void answer_ready_streams();
  void advance(Stream& stream);
  void answer_or_queue_work(Stream& stream, ResponseOrDeferred answer);
  void answer(Stream& stream, Response response);
  void send_continue(Stream& stream);

  std::shared_ptr<const RouteTable> routes_;
  std::shared_ptr<ConnectionPeer> peer_;
  nghttp2_session* session_ = nullptr;
  // The open streams, by id. At most MAX_CONCURRENT_STREAMS, and opened in increasing order:
  // a sorted list is both the smallest and the quickest table for them.
  std::vector<std::unique_ptr<Stream>> streams_;
  // Closed streams' objects, kept for the next ones.
  std::vector<std::unique_ptr<Stream>> spare_streams_;
  static constexpr std::size_t MAX_SPARE_STREAMS = 16;
  // Streams whose head or body became complete during the current receive(). Answering
  // waits until nghttp2 has returned, so that the route table never runs inside its callbacks.
  std::vector<std::int32_t> ready_;
  // Streams ready to be answered but held back while too many reply bytes wait to be sent.
  std::vector<std::int32_t> held_back_;
  // Storage for answer_ready_streams(), kept from call to call.
  std::vector<std::int32_t> turns_;
  std::vector<Work> work_;
  std::size_t queued_reply_bytes_ = 0;
  std::vector<std::uint8_t> output_;
  std::optional<Error> failure_;
  // Work handed out for streams that have closed since: it still runs, and counts against
  // MAX_CONCURRENT_STREAMS until complete() hears of it.
  std::size_t orphaned_work_ = 0;
  Http2FloodGuard flood_guard_;
  // The streams of the DATA frames that ended in the bytes of this receive(), and of those
  // the session took: the difference is what it passed over.
  std::vector<std::int32_t> walked_data_;
  std::vector<std::int32_t> taken_data_;
  // The session has been told to end the connection (a flood, or too many rejected requests).
  bool termination_submitted_ = false;
  std::uint64_t progress_ = 0;
  RejectionStreak rejected_;
};

}  // namespace tamber::control_api
