#include "service/hub/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "text/ascii.hpp"

namespace tamber::hub {
namespace {

using text::iequals;
using text::to_lower;

constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;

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

}  // namespace

// One request stream, from its first HEADERS frame until nghttp2 closes it.
struct Http2Connection::Stream {
  explicit Stream(std::int32_t stream_id) : id(stream_id) {}

  std::int32_t id;
  RequestHead head;
  bool head_complete = false;  // the request's header block has been received
  bool end_stream = false;     // the client has sent everything it will send
  bool decided = false;        // the route table has seen the head
  bool wants_body = false;     // ... and asked for the body
  bool answered = false;       // a response has been submitted
  // Kept while the route table has not decided yet (it is cheap: a flow-control window at
  // most) and, for a start request, until the body is complete.
  std::string body;
  std::string reply_body;
  std::size_t reply_sent = 0;
  std::size_t reply_queued = 0;  // bytes of reply_body counted in queued_reply_bytes_
};

// The trampolines from nghttp2's C callbacks into the connection object.
struct Http2Connection::Callbacks {
  static Http2Connection& self(void* user_data) {
    return *static_cast<Http2Connection*>(user_data);
  }

  static Stream* find(Http2Connection& c, std::int32_t stream_id) {
    auto it = c.streams_.find(stream_id);
    return it == c.streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      const std::int32_t id = frame->hd.stream_id;
      self(user_data).streams_.insert_or_assign(id, std::make_unique<Stream>(id));
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t /*flags*/, void* user_data) {
    // Trailer fields (a later header block) are not part of the request head.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    Stream* stream = find(self(user_data), frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    const std::string_view n = as_view(name, name_len);
    const std::string_view v = as_view(value, value_len);
    if (n == ":method") {
      stream->head.method = v;
    } else if (n == ":path") {
      stream->head.target = v;
    } else if (!n.starts_with(':')) {
      // nghttp2 has already checked the field: names arrive in lower case.
      stream->head.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
      return 0;
    }
    Http2Connection& c = self(user_data);
    Stream* stream = find(c, frame->hd.stream_id);
    if (stream == nullptr) {
      return 0;
    }
    bool changed = false;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      stream->head_complete = true;
      changed = true;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->end_stream = true;
      changed = true;
    }
    if (changed) {
      c.ready_.push_back(stream->id);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t /*flags*/, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    Stream* stream = find(self(user_data), stream_id);
    // After an early response (a request refused on its head) the rest of the body is
    // dropped as it comes. The stream is not reset to stop it: curl takes even a reset
    // without error for a failed transfer and loses the response it already has.
    if (stream != nullptr && !stream->answered && (!stream->decided || stream->wants_body)) {
      stream->body.append(as_view(data, len));
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t /*error_code*/,
                             void* user_data) {
    // Closed by either side, reset included: whatever was unanswered has nobody to go to.
    Http2Connection& c = self(user_data);
    if (Stream* stream = find(c, stream_id)) {
      c.queued_reply_bytes_ -= stream->reply_queued;
    }
    c.streams_.erase(stream_id);
    return 0;
  }

  static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source,
                            void* user_data) {
    Stream& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.reply_body.size() - stream.reply_sent);
    std::memcpy(buf, stream.reply_body.data() + stream.reply_sent, n);
    stream.reply_sent += n;
    stream.reply_queued -= n;
    self(user_data).queued_reply_bytes_ -= n;
    if (stream.reply_sent == stream.reply_body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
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
      return cbs;
    }();
    return callbacks;
  }
};

Http2Connection::Http2Connection(std::shared_ptr<const RouteTable> routes)
    : routes_(std::move(routes)) {
  const nghttp2_session_callbacks* callbacks = Callbacks::table();
  if (callbacks == nullptr) {
    failure_ = Error("cannot set up HTTP/2 callbacks", Error(nghttp2_strerror(NGHTTP2_ERR_NOMEM)));
    return;
  }
  if (int rv = nghttp2_session_server_new(&session_, callbacks, this); rv != 0) {
    session_ = nullptr;
    failure_ = session_error("cannot create HTTP/2 session", rv);
    return;
  }
  // An empty SETTINGS frame: the server's first frame, announcing the defaults.
  if (int rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0); rv != 0) {
    fail(session_error("cannot queue HTTP/2 settings", rv));
  }
}

Http2Connection::~Http2Connection() {
  // The session goes first: it may still refer to the streams.
  nghttp2_session_del(session_);
}

void Http2Connection::fail(Error error) {
  failure_ = std::move(error);
  nghttp2_session_del(session_);
  session_ = nullptr;
  streams_.clear();
  ready_.clear();
  deferred_.clear();
  queued_reply_bytes_ = 0;
}

Result<void> Http2Connection::receive(std::span<const std::uint8_t> bytes) {
  if (session_ == nullptr) {
    return failure_ ? *failure_ : Error("HTTP/2 connection is closed");
  }
  const ssize_t rv = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (rv < 0) {
    fail(session_error("HTTP/2 session ended", static_cast<int>(rv)));
    return *failure_;
  }
  answer_ready_streams();
  return {};
}

void Http2Connection::answer_ready_streams() {
  // Handlers run here, outside nghttp2's callbacks. Streams put off earlier come first. While
  // the replies already queued exceed MAX_QUEUED_REPLY_BYTES, no further stream is decided:
  // a client that reads nothing (or never opens its flow-control window) would otherwise have
  // every reply it asks for built and held in memory. Its later streams wait, costing no
  // more than the heads it sent, until the queue has drained.
  std::vector<std::int32_t> work;
  work.swap(deferred_);
  work.insert(work.end(), ready_.begin(), ready_.end());
  ready_.clear();
  std::unordered_set<std::int32_t> seen;
  for (const std::int32_t id : work) {
    if (session_ == nullptr) {
      break;  // a fatal failure inside answer() closed the connection
    }
    if (!seen.insert(id).second) {
      continue;
    }
    Stream* stream = Callbacks::find(*this, id);
    if (stream == nullptr || stream->answered || !stream->head_complete) {
      continue;
    }
    if (queued_reply_bytes_ >= MAX_QUEUED_REPLY_BYTES) {
      deferred_.push_back(id);
      continue;
    }
    if (!stream->decided) {
      stream->decided = true;
      Outcome outcome = routes_->dispatch(stream->head);
      if (Response* response = std::get_if<Response>(&outcome)) {
        stream->body.clear();
        answer(*stream, std::move(*response));
        continue;
      }
      stream->wants_body = true;
      if (!stream->end_stream) {
        send_continue(*stream);
      }
    }
    if (stream->wants_body && stream->end_stream) {
      const Result<std::string> body(std::move(stream->body));
      answer(*stream, routes_->dispatch_with_body(stream->head, body));
    }
  }
}

void Http2Connection::send_continue(Stream& stream) {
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

void Http2Connection::answer(Stream& stream, Response response) {
  stream.answered = true;

  const std::string status_name = ":status";
  const std::string status = std::to_string(response.status);
  const std::string length_name = "content-length";
  const std::string length = std::to_string(response.body.size());

  std::vector<nghttp2_nv> fields;
  fields.reserve(response.headers.size() + 2);
  fields.push_back(make_nv(status_name, status));
  for (Header& header : response.headers) {
    to_lower(header.name);
    if (header.name == length_name) {
      continue;  // framing is ours, below
    }
    fields.push_back(make_nv(header.name, header.value));
  }
  fields.push_back(make_nv(length_name, length));

  // A response to HEAD carries the length it would have had, but no body.
  const bool has_body = !response.body.empty() && stream.head.method != "HEAD";
  stream.reply_body = std::move(response.body);
  stream.reply_sent = 0;
  stream.reply_queued = has_body ? stream.reply_body.size() : 0;
  queued_reply_bytes_ += stream.reply_queued;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = Callbacks::read_reply;

  const int rv = nghttp2_submit_response(session_, stream.id, fields.data(), fields.size(),
                                         has_body ? &provider : nullptr);
  if (rv != 0 && nghttp2_is_fatal(rv) != 0) {
    fail(session_error("cannot queue HTTP/2 response", rv));
  }
}

std::span<const std::uint8_t> Http2Connection::take_output() {
  output_.clear();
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
    // Sending has made room: answer the streams that were put off, and send their replies.
    if (session_ == nullptr || output_.size() >= OUTPUT_CHUNK || deferred_.empty() ||
        queued_reply_bytes_ >= MAX_QUEUED_REPLY_BYTES) {
      break;
    }
    answer_ready_streams();
  }
  return output_;
}

bool Http2Connection::wants_read() const {
  return session_ != nullptr && nghttp2_session_want_read(session_) != 0;
}

bool Http2Connection::wants_write() const {
  return session_ != nullptr && nghttp2_session_want_write(session_) != 0;
}

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket,
                                         std::string already_received,
                                         std::shared_ptr<const RouteTable> routes) {
  namespace asio = boost::asio;
  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

  Http2Connection connection(std::move(routes));
  // A failed receive closes the session; the loop below then only flushes and leaves.
  (void)connection.receive(
      {reinterpret_cast<const std::uint8_t*>(already_received.data()), already_received.size()});

  std::vector<std::uint8_t> buffer(READ_BUFFER_SIZE);
  for (;;) {
    bool write_failed = false;
    for (auto out = connection.take_output(); !out.empty(); out = connection.take_output()) {
      auto [ec, written] =
          co_await asio::async_write(socket, asio::buffer(out.data(), out.size()), no_throw);
      if (ec) {
        write_failed = true;
        break;
      }
    }
    // Everything that can be sent now has been sent. What the session still wants to write
    // waits for the peer (a window update, say), so reading is the only way forward.
    if (write_failed || !connection.wants_read()) {
      break;
    }
    auto [ec, received] = co_await socket.async_read_some(asio::buffer(buffer), no_throw);
    if (ec) {
      break;
    }
    (void)connection.receive({buffer.data(), received});
  }

  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace tamber::hub
