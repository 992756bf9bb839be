// Time limits of connections: a request head must arrive within HEAD_TIME_LIMIT of its first
// byte, and a kept-alive connection may wait at most IDLE_TIME_LIMIT for its next request.
// Both are far beyond what a well-behaved client comes near, and they keep clients that
// never finish a head, or never come back, from holding a connection for good.
//
// Every worker loop keeps its connections' deadlines in lists of its own with one timer, so
// arming and disarming a deadline is a few pointer moves on the connection's own thread: no
// timer per connection and no system call per request. A deadline that passes closes the
// connection's socket; whatever awaited it then ends with an error, as on any closed socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace tamber::hub {

inline constexpr std::chrono::seconds HEAD_TIME_LIMIT{60};
inline constexpr std::chrono::seconds IDLE_TIME_LIMIT{75};
// How long a kept-alive HTTP/1.1 connection waits for its next request with its buffer and
// coroutine still in hand. A client under load sends its next request within a fraction of a
// millisecond, and the connection reads it as it did the one before, without re-arming its
// wait in the kernel; one that stays quiet this long gives them back and waits with its
// socket alone. Longer made the memory of many idle connections grow with the peak of those
// lingering at once (10 ms: a third more per connection); shorter makes busy ones go through
// the slower wait between requests.
inline constexpr std::chrono::milliseconds LINGER_TIME{3};

// The limits one listener applies. Tests shorten them through accept_loop; the product always
// has the constants above.
struct ConnectionLimits {
  std::chrono::steady_clock::duration head = HEAD_TIME_LIMIT;
  std::chrono::steady_clock::duration idle = IDLE_TIME_LIMIT;
  std::chrono::steady_clock::duration linger = LINGER_TIME;
};

class DeadlineClock;

// One connection's deadline: none, or one of the kinds. Not copyable or movable: the
// worker's list points at it. It must be used on the socket's own loop only.
class Deadline {
 public:
  // A head or idle deadline closes the socket when it passes; a linger deadline only cancels
  // what waits on it, and says so through take_lingered().
  enum class Kind { head, idle, linger };

  // `socket` is closed when the deadline passes; it must outlive this object.
  Deadline(boost::asio::ip::tcp::socket& socket, const ConnectionLimits& limits);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { clear(); }

  // Arms the deadline of `kind` from now, unless one of that kind is armed already: a head
  // that arrives a byte at a time is cut at its limit from its first byte.
  void arm(Kind kind);
  void clear();
  std::optional<Kind> armed() const { return armed_; }
  // Whether a linger deadline has passed since the last call.
  bool take_lingered() { return std::exchange(lingered_, false); }

 private:
  friend class DeadlineClock;

  boost::asio::ip::tcp::socket& socket_;
  const ConnectionLimits& limits_;
  DeadlineClock* clock_ = nullptr;
  std::optional<Kind> armed_;
  bool lingered_ = false;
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
  List lists_[3];
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> scheduled_;
  bool stopped_ = false;
};

}  // namespace tamber::hub
