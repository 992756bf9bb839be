#include "http2_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tamber::test_support {

Bytes to_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

std::optional<std::string> Http2TestClient::Reply::field(std::string_view name) const {
  for (const control_api::Header& h : headers) {
    if (h.name == name)
      return h.value;
  }
  return std::nullopt;
}

namespace {

std::vector<nghttp2_nv> to_nva(std::vector<control_api::Header>& fields) {
  std::vector<nghttp2_nv> nva;
  for (control_api::Header& h : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(h.name.data()),
                   reinterpret_cast<std::uint8_t*>(h.value.data()), h.name.size(), h.value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

}  // namespace

// nghttp2's callbacks, each a forward into the client that owns the session.
struct Http2TestClient::Callbacks {
  static Http2TestClient& self(void* user_data) {
    return *static_cast<Http2TestClient*>(user_data);
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* data_flags,
                           nghttp2_data_source* source, void*) {
    Source& s = *static_cast<Source*>(source->ptr);
    const std::size_t end = std::min(s.body.data.size(), s.body.limit);
    const std::size_t n = std::min({length, s.body.chunk, end - std::min(end, s.sent)});
    if (n == 0 && s.sent < s.body.data.size())
      return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buf, s.body.data.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.body.data.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s.body.trailers.empty()) {
        *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<control_api::Header> fields = s.body.trailers;
        std::vector<nghttp2_nv> nva = to_nva(fields);
        EXPECT_EQ(nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size()), 0);
      }
    }
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user_data) {
    Reply& r = self(user_data).replies_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    // A :status starts a new response block, so the fields of an interim one are dropped: 103
    // followed by 200 leaves both statuses but just the 200's headers. Trailers carry no :status,
    // so their fields are appended to the response's.
    if (n == ":status") {
      r.statuses.push_back(std::move(v));
      r.headers.clear();
    } else {
      r.headers.push_back({std::move(n), std::move(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    self(user_data).replies_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  // Called for a normal end as well as for a reset; close_code tells them apart, being
  // NGHTTP2_NO_ERROR after a clean end.
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t code,
                             void* user_data) {
    Reply& r = self(user_data).replies_[stream_id];
    r.closed = true;
    r.close_code = code;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_GOAWAY)
      self(user_data).goaway_code_ = frame->goaway.error_code;
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_DATA)
      ++self(user_data).data_frames_[frame->hd.stream_id];
    return 0;
  }
};

Http2TestClient::Http2TestClient(Options options) {
  nghttp2_session_callbacks* cbs = nullptr;
  EXPECT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::on_frame_send);
  nghttp2_option* option = nullptr;
  EXPECT_EQ(nghttp2_option_new(&option), 0);
  // The option is the negative of ours. With updates off, received DATA uses up the connection
  // window until consume_connection() gives it back.
  nghttp2_option_set_no_auto_window_update(option, options.auto_window_update ? 0 : 1);
  // The session keeps `this` as the callbacks' user data, so the client must stay at one address
  // for its lifetime.
  EXPECT_EQ(nghttp2_session_client_new2(&session_, cbs, this, option), 0);
  // The session has its own copy of the options and callbacks, so both can go now.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(cbs);
  // SETTINGS has to be the client's first frame, so it is queued before a request can be; nghttp2
  // puts the connection preface in front by itself.
  EXPECT_EQ(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
}

Http2TestClient::~Http2TestClient() {
  nghttp2_session_del(session_);
}

std::int32_t Http2TestClient::request(const std::string& method, const std::string& path,
                                      const std::vector<control_api::Header>& headers,
                                      std::optional<Body> body) {
  std::vector<control_api::Header> fields{
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nva = to_nva(fields);
  auto source = body ? std::make_unique<Source>(Source{std::move(*body), 0}) : nullptr;
  nghttp2_data_provider provider{};
  provider.source.ptr = source.get();
  provider.read_callback = Callbacks::read_body;
  const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                 source ? &provider : nullptr, nullptr);
  EXPECT_GT(id, 0) << nghttp2_strerror(id);
  if (source && id > 0)
    sources_[id] = std::move(source);
  return id;
}

// The limit counts from the start of the body, not from what was sent: after a limit of 4,
// release(id, 10) lets 6 more bytes go. The stream must already be deferred, so output() has to
// have run into the old limit first, or resuming fails the expectation. An id without a body makes
// at() throw.
void Http2TestClient::release(std::int32_t id, std::size_t limit) {
  sources_.at(id)->body.limit = limit;
  EXPECT_EQ(nghttp2_session_resume_data(session_, id), 0);
}

void Http2TestClient::reset(std::int32_t id) {
  EXPECT_EQ(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL), 0);
}

void Http2TestClient::go_away() {
  EXPECT_EQ(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0), 0);
}

// Credits the connection window and not the windows of the streams; nghttp2 refuses the call when
// automatic updates are on.
void Http2TestClient::consume_connection(std::size_t n) {
  EXPECT_EQ(nghttp2_session_consume_connection(session_, n), 0);
}

Result<Bytes> Http2TestClient::output() {
  Bytes out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // `data` is valid until the next call into the session, so each piece is copied out before the
    // loop goes round. Zero means nothing more can be sent now, perhaps because of flow control or
    // a deferred body.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0)
      return Error(std::string("mem_send: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0)
      return out;
    out.insert(out.end(), data, data + n);
  }
}

Result<void> Http2TestClient::input(std::span<const std::uint8_t> bytes) {
  // No callback here pauses the session, so a successful call has taken the whole input and the
  // count needs no check.
  const ssize_t n = nghttp2_session_mem_recv(session_, bytes.data(), bytes.size());
  if (n < 0)
    return Error(std::string("mem_recv: ") + nghttp2_strerror(static_cast<int>(n)));
  return {};
}

Bytes Http2TestClient::take_output() {
  Result<Bytes> out = output();
  // The message is evaluated just when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(out.ok()) << out.error().describe();
  return out.ok() ? std::move(out).value() : Bytes();
}

void Http2TestClient::receive(const Bytes& bytes) {
  const Result<void> in = input(bytes);
  EXPECT_TRUE(in.ok()) << in.error().describe();
}

// False once the session expects neither to read nor to write, which is when a loop carrying its
// bytes can stop.
bool Http2TestClient::wants_io() const {
  return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

}  // namespace tamber::test_support
