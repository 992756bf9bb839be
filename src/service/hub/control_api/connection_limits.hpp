// The bounds every connection lives within, as numbers: the time limits that
// connection_deadline.hpp enforces and the count of rejected requests after which a connection
// ends. Apart from the deadline machinery so that the HTTP/2 state machine, which does no I/O,
// can read them without the socket's headers.
#pragma once

#include <chrono>
#include <cstddef>

namespace tamber::control_api {

inline constexpr std::chrono::seconds HEAD_TIME_LIMIT{60};
inline constexpr std::chrono::seconds IDLE_TIME_LIMIT{75};
// Between two reads of a request body, and on HTTP/2 between two steps of progress (body bytes
// taken, a head complete, reply frames sent, a stream closed) while streams are open and no
// work runs: nginx's client_body_timeout.
inline constexpr std::chrono::seconds BODY_TIME_LIMIT{60};
// Between two writes that the client takes bytes of: nginx's send_timeout.
inline constexpr std::chrono::seconds SEND_TIME_LIMIT{60};
// TCP keep-alive on every accepted connection, so that a peer that vanished without a FIN or
// a reset is noticed even where no limit above runs (while a start's work runs, say): after
// 30 s of silence a probe every 10 s, and the third unanswered one ends the connection, so a
// vanished peer is let go within the same minute as the other limits. A live peer on the
// loopback answers each probe at once; a probe costs a few bytes every 10 s of quiet.
inline constexpr std::chrono::seconds KEEP_ALIVE_IDLE{30};
inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{10};
inline constexpr int KEEP_ALIVE_PROBES = 3;
// How long a kept-alive HTTP/1.1 connection waits for its next request with its buffer and
// coroutine still in hand. A client under load sends its next request within a fraction of a
// millisecond, and the connection reads it as it did the one before, without re-arming its
// wait in the kernel; one that stays quiet this long gives them back and waits with its
// socket alone. Longer made the memory of many idle connections grow with the peak of those
// lingering at once (10 ms: a third more per connection); shorter makes busy ones go through
// the slower wait between requests.
inline constexpr std::chrono::milliseconds LINGER_TIME{3};

// Requests rejected one after the other (any 4xx: 401 for a missing token, 431 for a head too
// large) without one taken (2xx) in between, after which a connection ends: HTTP/1.1 says
// "Connection: close" on the last of those replies, HTTP/2 sends a GOAWAY (NO_ERROR) once it
// has gone. A client without the token can only ever be rejected, and each of its requests
// costs the service more than it costs the client; one with the token is never rejected this
// often unless it is broken, and a new connection serves it as before.
inline constexpr std::size_t MAX_REJECTED_REQUESTS = 8;

// A connection's run of rejected requests, as both protocols count it: a 4xx reply lengthens
// it, a 2xx reply ends it, any other leaves it as it is.
class RejectionStreak {
 public:
  // Counts a reply; true once it makes the run MAX_REJECTED_REQUESTS long, when the connection
  // is to end after it.
  bool count(unsigned status) {
    if (status >= 400 && status < 500) {
      ++run_;
    } else if (status >= 200 && status < 300) {
      run_ = 0;
    }
    return ended();
  }
  bool ended() const { return run_ >= MAX_REJECTED_REQUESTS; }

 private:
  std::size_t run_ = 0;
};

}  // namespace tamber::control_api
