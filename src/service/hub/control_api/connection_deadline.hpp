// Time limits of connections: a request head must arrive within HEAD_TIME_LIMIT of its first
// byte, a kept-alive connection may wait at most IDLE_TIME_LIMIT for its next request, a body
// (and on HTTP/2 the open streams) may go at most BODY_TIME_LIMIT without progress, and a
// reply may wait at most SEND_TIME_LIMIT for the client to take some of it. All are far beyond
// what a well-behaved client comes near, and they keep clients that never finish a head, stop
// sending or reading, or never come back, from holding a connection for good. Work that takes
// long (hashing a large program) is no wait for the client and has no limit.
//
// Every worker loop keeps its connections' deadlines in lists of its own with one timer, so
// arming and disarming a deadline is a few pointer moves on the connection's own thread: no
// timer per connection and no system call per request. A deadline that passes closes the
// connection's socket; whatever awaited it then ends with an error, as on any closed socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "service/hub/control_api/connection_limits.hpp"

namespace tamber::control_api {

// The limits one listener applies. Tests shorten them through accept_loop; the product always
// has the constants above.
struct ConnectionLimits {
  std::chrono::steady_clock::duration head = HEAD_TIME_LIMIT;
  std::chrono::steady_clock::duration idle = IDLE_TIME_LIMIT;
  std::chrono::steady_clock::duration linger = LINGER_TIME;
  std::chrono::steady_clock::duration body = BODY_TIME_LIMIT;
  std::chrono::steady_clock::duration send = SEND_TIME_LIMIT;
  std::chrono::seconds keep_alive_idle = KEEP_ALIVE_IDLE;
  std::chrono::seconds keep_alive_interval = KEEP_ALIVE_INTERVAL;
  int keep_alive_probes = KEEP_ALIVE_PROBES;
};

class DeadlineClock;

// One connection's deadline: none, or one of the kinds. Not copyable or movable: the
// worker's list points at it. It must be used on the socket's own loop only.
class Deadline {
 public:
  // A linger deadline only cancels what waits on it, and says so through take_lingered();
  // every other kind closes the socket when it passes.
  enum class Kind { head, idle, linger, body, send };

  // `socket` is closed when the deadline passes; it must outlive this object.
  Deadline(boost::asio::ip::tcp::socket& socket, const ConnectionLimits& limits);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { clear(); }

  // Arms the deadline of `kind` from now, unless one of that kind is armed already: a head
  // that arrives a byte at a time is cut at its limit from its first byte.
  void arm(Kind kind);
  // Arms the deadline of `kind` from now, whether or not one is armed: progress was made.
  void renew(Kind kind);
  void clear();
  // Called, if set, right before a deadline that closes the socket does so: the connection
  // may still say goodbye on it (HTTP/2's GOAWAY). It must not close the socket itself.
  void on_expiry(void (*hook)(void*), void* context) {
    hook_ = hook;
    hook_context_ = context;
  }
  std::optional<Kind> armed() const { return armed_; }
  // Whether a linger deadline has passed since the last call.
  bool take_lingered() { return std::exchange(lingered_, false); }

 private:
  friend class DeadlineClock;

  // How long a deadline of `kind` runs, as this connection's listener has it.
  std::chrono::steady_clock::duration limit_of(Kind kind) const;

  boost::asio::ip::tcp::socket& socket_;
  const ConnectionLimits& limits_;
  DeadlineClock* clock_ = nullptr;
  std::optional<Kind> armed_;
  bool lingered_ = false;
  void (*hook_)(void*) = nullptr;
  void* hook_context_ = nullptr;
  std::chrono::steady_clock::time_point due_{};
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
};

// The deadlines of one worker loop, an Asio service of that loop: it lives as long as the
// loop and its connections do.
class DeadlineClock : public boost::asio::execution_context::service {
 public:
  using key_type = DeadlineClock;
  static inline boost::asio::execution_context::id id;

  explicit DeadlineClock(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

 private:
  friend class Deadline;

  struct List {
    Deadline* first = nullptr;
    Deadline* last = nullptr;
  };

  void shutdown() override;
  void insert(Deadline& d, const boost::asio::any_io_executor& executor);
  void remove(Deadline& d);
  void schedule(std::chrono::steady_clock::time_point due);
  void expire();

  // A deadline of each kind is as far away as every other of that kind, so appending keeps
  // each list in order; insert() still walks back over any later ones (a listener with other
  // limits on the same loop, as tests have).
  List lists_[5];
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> scheduled_;
  bool stopped_ = false;
};

}  // namespace tamber::control_api
