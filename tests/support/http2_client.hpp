// The client side of an HTTP/2 connection: an nghttp2 client session whose bytes the test
// carries, through memory to a session under test or over a socket. It records, per stream,
// every header block and the body it was answered with.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "service/hub/control_api/replies.hpp"

namespace tamber::test_support {

using Bytes = std::vector<std::uint8_t>;

Bytes to_bytes(std::string_view text);

struct Http2ClientOptions {
  bool auto_window_update = true;
};

class Http2TestClient {
 public:
  using Options = Http2ClientOptions;

  // A request body as the client sends it.
  struct Body {
    std::string data;
    std::size_t chunk = std::numeric_limits<std::size_t>::max();  // bytes per DATA frame at most
    // How much of the body may be sent for now; the rest waits for release().
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::vector<control_api::Header> trailers = {};
  };

  struct Reply {
    std::vector<std::string> statuses;         // :status of every header block, interim ones first
    std::vector<control_api::Header> headers;  // fields of the last header block
    std::string body;
    bool closed = false;
    std::uint32_t close_code = 0;

    // The first value of a field of the last header block.
    std::optional<std::string> field(std::string_view name) const;
  };

  explicit Http2TestClient(Options options = {});
  ~Http2TestClient();
  Http2TestClient(const Http2TestClient&) = delete;
  Http2TestClient& operator=(const Http2TestClient&) = delete;

  // Queues a request; returns its stream id (negative when nghttp2 refused it).
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::vector<control_api::Header>& headers,
                       std::optional<Body> body = {});

  // Lets more of a held-back body go out.
  void release(std::int32_t id, std::size_t limit = std::numeric_limits<std::size_t>::max());
  void reset(std::int32_t id);
  void go_away();
  // Opens the connection's receive window again by `n` bytes (without automatic window
  // updates the client holds it shut).
  void consume_connection(std::size_t n);

  // Everything the client has to send now, and what it makes of bytes from the server.
  Result<Bytes> output();
  Result<void> input(std::span<const std::uint8_t> bytes);
  // The same, with a failure counted as a failed expectation.
  Bytes take_output();
  void receive(const Bytes& bytes);

  const Reply& reply(std::int32_t id) { return replies_[id]; }
  int data_frames_sent(std::int32_t id) { return data_frames_[id]; }
  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  bool wants_io() const;

 private:
  struct Source {
    Body body;
    std::size_t sent = 0;
  };
  struct Callbacks;

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Source>> sources_;
  std::map<std::int32_t, Reply> replies_;
  std::map<std::int32_t, int> data_frames_;
  std::optional<std::uint32_t> goaway_code_;
};

}  // namespace tamber::test_support
