#include "service/hub/control_api/http2_server_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>

#include "text/ascii.hpp"

namespace tamber::control_api {
namespace {

using text::iequals;
using text::to_lower;

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  // nghttp2 copies the pairs while submitting, so they need only outlive the call.
  return nghttp2_nv{
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
      name.size(),
      value.size(),
      NGHTTP2_NV_FLAG_NONE,
  };
}

Error session_error(std::string what, int code) {
  return Error(std::move(what), Error(nghttp2_strerror(code)));
}

Error given_up(const std::exception& e) {
  return Error("HTTP/2 connection given up", Error(e.what()));
}

// Where a stream stands, from its first HEADERS frame until it is answered. The client's
// end of the stream moves head_received to request_received and reading_body to
// body_received; everything else is our own progress.
enum class Phase {
  receiving_head,    // the request's header block is not complete yet
  head_received,     // the head is complete, the client may still send; not decided yet
  request_received,  // the client has sent everything; not decided yet
  reading_body,      // the route table asked for the body, and more of it is to come
  body_received,     // ... and all of it has come; not handed to the route table yet
  working,           // the stream's blocking work runs
  answered,          // a response has been submitted
};

Phase after_end_of_stream(Phase phase) {
  switch (phase) {
    case Phase::head_received:
      return Phase::request_received;
    case Phase::reading_body:
      return Phase::body_received;
    default:
      return phase;
  }
}

// A stream in one of these phases has something for answer_ready_streams() to do.
bool awaits_answer(Phase phase) {
  return phase == Phase::head_received || phase == Phase::request_received ||
         phase == Phase::body_received;
}

// Body bytes are kept while the route table has not decided yet (it is cheap: a flow-control
// window at most) and, for a start request, until the body is complete.
bool keeps_body(Phase phase) {
  return phase != Phase::working && phase != Phase::answered;
}

}  // namespace

// One request stream, from its first HEADERS frame until nghttp2 closes it. A closed stream's
// object is kept for a later one, so that a request like the one before it finds its strings
// already allocated.
struct Http2ServerSession::Stream {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  // Makes this object a fresh stream, keeping what it allocated unless that is large.
  void reuse_for(std::int32_t stream_id) {
    id = stream_id;
    phase = Phase::receiving_head;
    if (head_size > KEPT_HEAD_SIZE) {
      head = RequestHead{};
    } else {
      head.method.clear();
      head.target.clear();
      head.peer.reset();
    }
    header_count = 0;
    need_body.reset();
    clear_keeping_little(body);
    clear_keeping_little(reply_body);
    reply_sent = 0;
    reply_queued = 0;
    abandon.reset();
    head_size = 0;
    head_too_large = false;
    rejected = false;
    awaiting_turn = false;
  }

  static void clear_keeping_little(std::string& text) {
    if (text.capacity() > KEPT_BODY_CAPACITY) {
      std::string().swap(text);
    } else {
      text.clear();
    }
  }

  // What a kept object may hold on to: a usual head and body, not a large log reply.
  static constexpr std::size_t KEPT_HEAD_SIZE = 2048;
  static constexpr std::size_t KEPT_BODY_CAPACITY = 4096;

  std::int32_t id;
  Phase phase = Phase::receiving_head;
  // While the head arrives, its fields fill head.headers from the start, reusing the entries
  // an earlier stream left; header_count is how many are this stream's. Once the head is
  // complete, head.headers holds exactly those.
  RequestHead head;
  std::size_t header_count = 0;
  // The route that takes the body, from reading_body on.
  std::optional<NeedBody> need_body;
  std::string body;
  std::string reply_body;
  std::size_t reply_sent = 0;
  std::size_t reply_queued = 0;  // bytes of reply_body counted in queued_reply_bytes_
  // Made when work is handed out, and stopped when the stream closes before that work has
  // ended: nobody waits for it.
  std::optional<std::stop_source> abandon;
  std::size_t head_size = 0;    // the header block as MAX_HEADER_LIST_SIZE counts it
  bool head_too_large = false;  // ... beyond it: nothing more of it is stored
  bool rejected = false;        // answered 4xx
  bool awaiting_turn = false;   // its id is in ready_ or held_back_
};

// What the connection needs to know of a received frame.
struct Http2ServerSession::Frame {
  std::uint8_t type;
  std::int32_t stream_id;
  bool request_head;  // a HEADERS frame with the request's header block (not trailers)
  bool end_stream;
};

// The trampolines from nghttp2's C callbacks into the connection object.
struct Http2ServerSession::Callbacks {
  static Http2ServerSession& self(void* user_data) {
    return *static_cast<Http2ServerSession*>(user_data);
  }

  // Nothing may unwind through the library: memory running out in a callback fails the
  // session, and with it this connection only.
  template <class Call>
  static int guarded(Call&& call) {
    try {
      return call();
    } catch (const std::exception&) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static Frame facts(const nghttp2_frame& frame) {
    return Frame{
        .type = frame.hd.type,
        .stream_id = frame.hd.stream_id,
        .request_head =
            frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST,
        .end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0,
    };
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return self(user_data).on_begin_headers(facts(*frame)); });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t /*flags*/, void* user_data) {
    return guarded([&] {
      return self(user_data).on_header(facts(*frame), as_view(name, name_len),
                                       as_view(value, value_len));
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] { return self(user_data).on_frame_recv(facts(*frame)); });
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t /*flags*/, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    return guarded([&] { return self(user_data).on_data_chunk(stream_id, as_view(data, len)); });
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t /*error_code*/,
                             void* user_data) {
    return guarded([&] { return self(user_data).on_stream_close(stream_id); });
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    return guarded([&] { return self(user_data).on_begin_frame(hd->type, hd->stream_id); });
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    return guarded([&] {
      return self(user_data).on_frame_send(frame->hd.type, frame->hd.flags, frame->hd.stream_id);
    });
  }

  // A stream error the session found: it resets the stream.
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                   int /*lib_error_code*/, void* user_data) {
    self(user_data).flood_guard_.remember_reset(frame->hd.stream_id);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source,
                            void* user_data) {
    return static_cast<ssize_t>(
        self(user_data).read_reply(*static_cast<Stream*>(source->ptr), buf, length, data_flags));
  }

  // Built once and shared read-only by every session (nghttp2 copies it into each one). It is
  // never freed, so a connection starting while the process exits cannot see it gone.
  static const nghttp2_session_callbacks* table() {
    static nghttp2_session_callbacks* const callbacks = [] {
      nghttp2_session_callbacks* cbs = nullptr;
      if (nghttp2_session_callbacks_new(&cbs) != 0) {
        return static_cast<nghttp2_session_callbacks*>(nullptr);
      }
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
      nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
      nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
      nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
      nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, on_invalid_frame_recv);
      return cbs;
    }();
    return callbacks;
  }

  // The session options, built once and never freed, like the table.
  static const nghttp2_option* options() {
    static nghttp2_option* const option = [] {
      nghttp2_option* opt = nullptr;
      if (nghttp2_option_new(&opt) != 0) {
        return static_cast<nghttp2_option*>(nullptr);
      }
      // The library would keep every closed stream for its priority tree, without bound on a
      // long-lived connection (a few hundred bytes a request); priorities do not matter here.
      nghttp2_option_set_no_closed_streams(opt, 1);
      return opt;
    }();
    return option;
  }
};

namespace {

template <class Streams>
auto position_of(Streams& streams, std::int32_t stream_id) {
  return std::lower_bound(streams.begin(), streams.end(), stream_id,
                          [](const auto& stream, std::int32_t id) { return stream->id < id; });
}

}  // namespace

Http2ServerSession::Stream* Http2ServerSession::find(std::int32_t stream_id) {
  auto it = position_of(streams_, stream_id);
  return it != streams_.end() && (*it)->id == stream_id ? it->get() : nullptr;
}

void Http2ServerSession::open_stream(std::int32_t stream_id) {
  std::unique_ptr<Stream> stream;
  if (spare_streams_.empty()) {
    stream = std::make_unique<Stream>(stream_id);
  } else {
    stream = std::move(spare_streams_.back());
    spare_streams_.pop_back();
    stream->reuse_for(stream_id);
  }
  // Clients open streams in increasing order, so this is nearly always the end.
  auto it = position_of(streams_, stream_id);
  if (it != streams_.end() && (*it)->id == stream_id) {
    *it = std::move(stream);
  } else {
    streams_.insert(it, std::move(stream));
  }
}

void Http2ServerSession::close_stream(std::int32_t stream_id) {
  auto it = position_of(streams_, stream_id);
  if (it == streams_.end() || (*it)->id != stream_id) {
    return;
  }
  std::unique_ptr<Stream> closed = std::move(*it);
  streams_.erase(it);
  if (spare_streams_.size() < MAX_SPARE_STREAMS) {
    spare_streams_.push_back(std::move(closed));
  }
}

int Http2ServerSession::on_begin_headers(const Frame& frame) {
  if (!frame.request_head) {
    return 0;
  }
  // The session refuses streams beyond the limit by itself, counting those open. Work still
  // running for streams the client has reset counts here too, or opening and resetting
  // streams would pile up work without end.
  if (streams_.size() + orphaned_work_ >= MAX_CONCURRENT_STREAMS) {
    flood_guard_.remember_reset(frame.stream_id);
    return nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, frame.stream_id,
                                     NGHTTP2_REFUSED_STREAM) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  open_stream(frame.stream_id);
  return 0;
}

int Http2ServerSession::on_header(const Frame& frame, std::string_view name,
                                  std::string_view value) {
  // Trailer fields (a later header block) are not part of the request head.
  if (!frame.request_head) {
    return 0;
  }
  Stream* stream = find(frame.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  // HPACK lets a byte on the wire stand for a field of kilobytes, so the bound is on what the
  // block decodes to, and a head past it is given up as it comes.
  stream->head_size += name.size() + value.size() + 32;
  if (stream->head_size > MAX_DECODED_HEADER_LIST) {
    // Far beyond the bound announced: no client that heeds it sends this. The connection ends
    // (ENHANCE_YOUR_CALM) and nothing more of it is decoded or checked, which is where such a
    // block costs.
    termination_submitted_ = true;
    return nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM) == 0
               ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (stream->head_size > MAX_HEADER_LIST_SIZE) {
    if (!stream->head_too_large) {
      stream->head_too_large = true;
      stream->head = RequestHead{};
      stream->header_count = 0;
    }
    return 0;
  }
  if (name == ":method") {
    stream->head.method = value;
  } else if (name == ":path") {
    stream->head.target = value;
  } else if (!name.starts_with(':')) {
    // nghttp2 has already checked the field: names arrive in lower case.
    std::vector<Header>& headers = stream->head.headers;
    if (stream->header_count == headers.size()) {
      headers.emplace_back();
    }
    Header& header = headers[stream->header_count++];
    header.name.assign(name);
    header.value.assign(value);
  }
  return 0;
}

int Http2ServerSession::on_frame_recv(const Frame& frame) {
  if (frame.type == NGHTTP2_DATA) {
    taken_data_.push_back(frame.stream_id);
  }
  if (frame.type != NGHTTP2_HEADERS && frame.type != NGHTTP2_DATA) {
    return 0;
  }
  Stream* stream = find(frame.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  const Phase before = stream->phase;
  if (frame.request_head && stream->phase == Phase::receiving_head) {
    stream->phase = Phase::head_received;
    stream->head.headers.resize(stream->header_count);
  }
  if (frame.end_stream) {
    stream->phase = after_end_of_stream(stream->phase);
  }
  if (stream->phase != before) {
    ++progress_;
    if (!stream->awaiting_turn) {
      stream->awaiting_turn = true;
      ready_.push_back(stream->id);
    }
  }
  return 0;
}

int Http2ServerSession::on_data_chunk(std::int32_t stream_id, std::string_view data) {
  Stream* stream = find(stream_id);
  // After an early response (a request refused on its head) the rest of the body is
  // dropped as it comes. The stream is not reset to stop it: curl takes even a reset
  // without error for a failed transfer and loses the response it already has.
  if (stream != nullptr && keeps_body(stream->phase)) {
    ++progress_;
    stream->body.append(data);
  }
  return 0;
}

int Http2ServerSession::on_stream_close(std::int32_t stream_id) {
  // Closed by either side, reset included: whatever was unanswered has nobody to go to.
  ++progress_;
  if (Stream* stream = find(stream_id)) {
    queued_reply_bytes_ -= stream->reply_queued;
    if (stream->abandon) {
      stream->abandon->request_stop();
    }
    if (stream->phase == Phase::working) {
      ++orphaned_work_;
    }
  }
  close_stream(stream_id);
  return 0;
}

int Http2ServerSession::on_begin_frame(std::uint8_t type, std::int32_t stream_id) {
  // A client opens its streams in increasing order, so a header block on a lower stream that
  // is not open is a connection error. The session lets it pass, as it keeps no record of
  // closed streams; a stream the server reset lately is the exception: the client may have
  // sent its trailers before it saw the reset.
  if (type == NGHTTP2_HEADERS && stream_id % 2 == 1 &&
      stream_id <= nghttp2_session_get_last_proc_stream_id(session_) &&
      nghttp2_session_find_stream(session_, stream_id) == nullptr &&
      !flood_guard_.reset_lately(stream_id)) {
    return nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2ServerSession::on_frame_send(std::uint8_t type, std::uint8_t flags,
                                      std::int32_t stream_id) {
  // What goes out of a reply counts as progress, once it has gone: a stream reset before its
  // reply left earns nothing, and neither does a rejected request's reply (401, 431), which
  // anyone may have for the asking.
  const bool ends_reply =
      (type == NGHTTP2_DATA || type == NGHTTP2_HEADERS) && (flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (type == NGHTTP2_DATA || ends_reply) {
    ++progress_;
    const Stream* stream = find(stream_id);
    if (stream == nullptr || !stream->rejected) {
      earn_progress();
    }
  } else if (type == NGHTTP2_RST_STREAM) {
    // A client can make the server reset streams (a malformed request, a window update of
    // zero) as cheaply as it resets them itself.
    flood_guard_.remember_reset(stream_id);
    if (spend_idle_frame() != 0) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  // A connection that has had request after request rejected is given up once the last of
  // those replies has gone: a GOAWAY (NO_ERROR), and nothing more of it is read.
  if ((ends_reply || type == NGHTTP2_RST_STREAM) && rejected_.ended() && !termination_submitted_) {
    termination_submitted_ = true;
    return nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) == 0
               ? 0
               : NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Http2ServerSession::spend_idle_frame(std::size_t units) {
  if (flood_guard_.spend(units) || termination_submitted_) {
    return 0;
  }
  termination_submitted_ = true;
  return nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

void Http2ServerSession::earn_progress() {
  ++progress_;
  flood_guard_.earn();
}

// What the flood guard's walk asks of the connection.
struct Http2ServerSession::GuardedStreams final : Http2FloodGuard::Streams {
  explicit GuardedStreams(Http2ServerSession& connection) : self(connection) {}

  bool data_does_work(std::int32_t stream_id, std::uint8_t flags, std::size_t length,
                      std::size_t pad_length) override {
    return self.data_does_work(stream_id, flags, length, pad_length);
  }
  void data_walked(std::int32_t stream_id) override { self.walked_data_.push_back(stream_id); }
  bool ending() const override { return self.termination_submitted_; }

  Http2ServerSession& self;
};

bool Http2ServerSession::data_does_work(std::int32_t stream_id, std::uint8_t flags,
                                        std::size_t length, std::size_t pad_length) {
  const bool ends = (flags & NGHTTP2_FLAG_END_STREAM) != 0;
  const std::size_t padding = (flags & NGHTTP2_FLAG_PADDED) != 0 ? 1 + pad_length : 0;
  const bool carries = length > padding;
  if (stream_id > nghttp2_session_get_last_proc_stream_id(session_)) {
    // A stream that a header block earlier in these bytes opens, as far as can be told before
    // the session has read them (on a stream never opened the session ends the connection).
    return ends || carries;
  }
  Stream* stream = find(stream_id);
  if (stream == nullptr) {
    return false;  // a closed stream: answer_data_on_closed_streams() tells the client
  }
  // The end of a request ends the client's side of its stream, once; body bytes count only
  // while the stream still takes them (not once it is answered or its body is complete).
  return ends || (carries &&
                  (stream->phase == Phase::head_received || stream->phase == Phase::reading_body));
}

std::ptrdiff_t Http2ServerSession::read_reply(Stream& stream, std::uint8_t* buf, std::size_t length,
                                              std::uint32_t* data_flags) {
  const std::size_t n = std::min(length, stream.reply_body.size() - stream.reply_sent);
  std::memcpy(buf, stream.reply_body.data() + stream.reply_sent, n);
  stream.reply_sent += n;
  stream.reply_queued -= n;
  queued_reply_bytes_ -= n;
  if (stream.reply_sent == stream.reply_body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<std::ptrdiff_t>(n);
}

Http2ServerSession::Http2ServerSession(std::shared_ptr<const RouteTable> routes)
    : routes_(std::move(routes)) {
  const nghttp2_session_callbacks* callbacks = Callbacks::table();
  if (callbacks == nullptr) {
    failure_ = Error("cannot set up HTTP/2 callbacks", Error(nghttp2_strerror(NGHTTP2_ERR_NOMEM)));
    return;
  }
  const nghttp2_option* options = Callbacks::options();
  if (options == nullptr) {
    failure_ = Error("cannot set up HTTP/2 options", Error(nghttp2_strerror(NGHTTP2_ERR_NOMEM)));
    return;
  }
  if (int rv = nghttp2_session_server_new2(&session_, callbacks, this, options); rv != 0) {
    session_ = nullptr;
    failure_ = session_error("cannot create HTTP/2 session", rv);
    return;
  }
  // The server's first frame.
  const std::array<nghttp2_settings_entry, 2> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, MAX_HEADER_LIST_SIZE},
  }};
  if (int rv =
          nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
      rv != 0) {
    fail(session_error("cannot queue HTTP/2 settings", rv));
  }
}

Http2ServerSession::~Http2ServerSession() {
  // The session goes first: it may still refer to the streams.
  nghttp2_session_del(session_);
}

void Http2ServerSession::fail(Error error) {
  failure_ = std::move(error);
  abandon_work();
  nghttp2_session_del(session_);
  session_ = nullptr;
  streams_.clear();
  ready_.clear();
  held_back_.clear();
  work_.clear();
  queued_reply_bytes_ = 0;
}

Result<void> Http2ServerSession::receive(std::span<const std::uint8_t> bytes) {
  if (session_ == nullptr) {
    return failure_ ? *failure_ : Error("HTTP/2 connection is closed");
  }
  try {
    return receive_frames(bytes);
  } catch (const std::exception& e) {
    fail(given_up(e));  // out of memory, say: this connection ends, the service goes on
    return *failure_;
  }
}

Result<void> Http2ServerSession::receive_frames(std::span<const std::uint8_t> bytes) {
  // Counted first: a flood ends the session before the library spends time on it.
  GuardedStreams streams(*this);
  if (!flood_guard_.walk(bytes, streams) && !termination_submitted_) {
    termination_submitted_ = true;
    if (int rv = nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM); rv != 0) {
      fail(session_error("cannot end a flooding HTTP/2 connection", rv));
      return *failure_;
    }
  }
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) {
    fail(session_error("HTTP/2 session ended", static_cast<int>(rv)));
    return *failure_;
  }
  answer_data_on_closed_streams();
  answer_ready_streams();
  return {};
}

void Http2ServerSession::answer_ready_streams() {
  // The route table runs here, outside nghttp2's callbacks. Streams held back earlier come
  // first. While the replies already queued exceed MAX_QUEUED_REPLY_BYTES, no further stream
  // is decided: a client that reads nothing (or never opens its flow-control window) would
  // otherwise have every reply it asks for built and held in memory. Its later streams wait,
  // costing no more than the heads it sent, until the queue has drained.
  // Each stream's id is in the two lists at most once (awaiting_turn).
  std::vector<std::int32_t> turns;
  turns.swap(turns_);
  turns.insert(turns.end(), held_back_.begin(), held_back_.end());
  turns.insert(turns.end(), ready_.begin(), ready_.end());
  held_back_.clear();
  ready_.clear();
  for (const std::int32_t id : turns) {
    Stream* stream = find(id);
    if (stream == nullptr) {
      continue;
    }
    stream->awaiting_turn = false;
    // Once the connection is ending (a fatal failure inside answer() closed it, or the last
    // rejected reply is to go), no stream is answered any more.
    if (session_ == nullptr || rejected_.ended() || !awaits_answer(stream->phase)) {
      continue;
    }
    if (queued_reply_bytes_ >= MAX_QUEUED_REPLY_BYTES) {
      stream->awaiting_turn = true;
      held_back_.push_back(id);
      continue;
    }
    advance(*stream);
  }
  // The list's storage serves the next call.
  turns.clear();
  turns_.swap(turns);
}

void Http2ServerSession::advance(Stream& stream) {
  if (stream.phase == Phase::head_received || stream.phase == Phase::request_received) {
    if (stream.head_too_large) {
      // As HTTP/1.1 answers a head beyond its limit; the rest of the body is dropped.
      stream.body.clear();
      Response too_large;
      too_large.status = 431;
      answer(stream, std::move(too_large));
      return;
    }
    stream.head.peer = peer_;
    Outcome outcome = routes_->dispatch(stream.head);
    if (Response* response = std::get_if<Response>(&outcome)) {
      stream.body.clear();
      answer(stream, std::move(*response));
      return;
    }
    if (Deferred* deferred = std::get_if<Deferred>(&outcome)) {
      stream.body.clear();
      answer_or_queue_work(stream, std::move(*deferred));
      return;
    }
    stream.need_body = std::get<NeedBody>(std::move(outcome));
    if (stream.phase == Phase::head_received) {
      stream.phase = Phase::reading_body;
      send_continue(stream);
      return;
    }
    stream.phase = Phase::body_received;
  }
  const Result<std::string> body(std::move(stream.body));
  answer_or_queue_work(stream, routes_->answer_with_body(*stream.need_body, body));
}

void Http2ServerSession::answer_or_queue_work(Stream& stream, ResponseOrDeferred answer_or_work) {
  if (Deferred* deferred = std::get_if<Deferred>(&answer_or_work)) {
    stream.phase = Phase::working;
    work_.push_back(Work{
        stream.id, [run = std::move(deferred->work),
                    abandoned = stream.abandon.emplace().get_token()] { return run(abandoned); }});
    return;
  }
  answer(stream, std::get<Response>(std::move(answer_or_work)));
}

void Http2ServerSession::abandon_work() {
  for (const std::unique_ptr<Stream>& stream : streams_) {
    if (stream->abandon) {
      stream->abandon->request_stop();
    }
  }
}

std::vector<Http2ServerSession::Work> Http2ServerSession::take_work() {
  std::vector<Work> out;
  out.swap(work_);
  return out;
}

void Http2ServerSession::complete(std::int32_t stream_id, Response response) {
  if (session_ == nullptr) {
    return;
  }
  Stream* stream = find(stream_id);
  if (stream == nullptr || stream->phase != Phase::working) {
    if (orphaned_work_ > 0) {
      --orphaned_work_;  // its stream had closed: the work no longer counts against the limit
    }
    return;
  }
  try {
    answer(*stream, std::move(response));
  } catch (const std::exception& e) {
    fail(given_up(e));
  }
}

void Http2ServerSession::send_continue(Stream& stream) {
  // A client that waits for the interim response before sending the body gets it only now
  // that the body is going to be read.
  const std::optional<std::string_view> expect = stream.head.header("expect");
  if (!expect || !iequals(*expect, "100-continue")) {
    return;
  }
  const std::string name = ":status";
  const std::string value = "100";
  const nghttp2_nv nv = make_nv(name, value);
  (void)nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr);
}

void Http2ServerSession::answer(Stream& stream, Response response) {
  stream.phase = Phase::answered;
  stream.rejected = response.status >= 400 && response.status < 500;
  (void)rejected_.count(response.status);

  const std::string status_name = ":status";
  const std::string status = std::to_string(response.status);
  const std::string length_name = "content-length";
  const std::string length = std::to_string(response.body.size());

  // A reply's few fields are listed on the stack; nghttp2 copies them.
  std::array<nghttp2_nv, 8> few_fields;
  std::vector<nghttp2_nv> many_fields;
  std::span<nghttp2_nv> fields(few_fields);
  if (response.headers.size() + 2 > few_fields.size()) {
    many_fields.resize(response.headers.size() + 2);
    fields = many_fields;
  }
  std::size_t count = 0;
  fields[count++] = make_nv(status_name, status);
  for (Header& header : response.headers) {
    to_lower(header.name);
    if (header.name == length_name) {
      continue;  // framing is ours, below
    }
    fields[count++] = make_nv(header.name, header.value);
  }
  fields[count++] = make_nv(length_name, length);

  // A response to HEAD carries the length it would have had, but no body.
  const bool has_body = !response.body.empty() && stream.head.method != "HEAD";
  stream.reply_body = std::move(response.body);
  stream.reply_sent = 0;
  stream.reply_queued = has_body ? stream.reply_body.size() : 0;
  queued_reply_bytes_ += stream.reply_queued;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::read_reply;

  const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), count,
                                         has_body ? &provider : nullptr);
  if (rv != 0 && nghttp2_is_fatal(rv) != 0) {
    fail(session_error("cannot queue HTTP/2 response", rv));
  }
}

void Http2ServerSession::answer_data_on_closed_streams() {
  // Every stream at or below the highest opened that is not open is closed, and DATA on a
  // closed stream is a stream error (STREAM_CLOSED). The session keeps no closed streams and
  // passes such DATA over without a word; the frames it passed over are those the walk saw
  // end and the session did not take. A stream the server reset lately is let be: the client
  // may not have seen the reset yet. Each reset sent counts as a frame that does no work.
  if (session_ == nullptr || walked_data_.size() == taken_data_.size()) {
    walked_data_.clear();
    taken_data_.clear();
    return;
  }
  std::vector<std::int32_t> walked;
  walked.swap(walked_data_);
  std::vector<std::int32_t> taken;
  taken.swap(taken_data_);
  std::sort(walked.begin(), walked.end());
  std::sort(taken.begin(), taken.end());
  std::vector<std::int32_t> passed_over;
  std::set_difference(walked.begin(), walked.end(), taken.begin(), taken.end(),
                      std::back_inserter(passed_over));
  passed_over.erase(std::unique(passed_over.begin(), passed_over.end()), passed_over.end());
  const std::int32_t highest = nghttp2_session_get_last_proc_stream_id(session_);
  for (const std::int32_t id : passed_over) {
    if (id % 2 == 1 && id <= highest && !flood_guard_.reset_lately(id) &&
        nghttp2_session_find_stream(session_, id) == nullptr) {
      (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
    }
  }
}

void Http2ServerSession::say_goodbye() {
  if (session_ == nullptr) {
    return;
  }
  (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
}

std::span<const std::uint8_t> Http2ServerSession::take_output() {
  output_.clear();
  try {
    gather_output();
  } catch (const std::exception& e) {
    fail(given_up(e));  // what was gathered so far is still handed out
  }
  return output_;
}

void Http2ServerSession::gather_output() {
  for (;;) {
    while (session_ != nullptr && output_.size() < OUTPUT_CHUNK) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        // What was gathered so far is still handed out; the session is gone.
        fail(session_error("HTTP/2 session ended", static_cast<int>(n)));
        break;
      }
      if (n == 0) {
        break;
      }
      output_.insert(output_.end(), data, data + n);
    }
    // Sending has made room: answer the streams that were held back, and send their replies.
    if (session_ == nullptr || output_.size() >= OUTPUT_CHUNK || held_back_.empty() ||
        queued_reply_bytes_ >= MAX_QUEUED_REPLY_BYTES) {
      break;
    }
    answer_ready_streams();
  }
}

bool Http2ServerSession::receiving_head() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const std::unique_ptr<Stream>& stream) {
    return stream->phase == Phase::receiving_head;
  });
}

bool Http2ServerSession::wants_read() const {
  return session_ != nullptr && nghttp2_session_want_read(session_) != 0;
}

bool Http2ServerSession::wants_write_ForTesting() const {
  return session_ != nullptr && nghttp2_session_want_write(session_) != 0;
}

}  // namespace tamber::control_api
