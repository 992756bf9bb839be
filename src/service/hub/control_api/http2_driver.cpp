#include "service/hub/control_api/http2_driver.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "service/hub/control_api/http2_server_session.hpp"
#include "service/hub/control_api/socket_write.hpp"
#include "service/hub/runtime/runtime.hpp"

namespace tamber::control_api {
namespace {

namespace asio = boost::asio;
constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// A wake-up for the coroutines of one connection, which all run on its worker's loop: a
// waiter looks at its condition and, only if it must, waits; notify() wakes every waiter.
// With one thread nothing can change in between, so no notification is lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  asio::awaitable<void> wait() { (void)co_await timer_.async_wait(no_throw); }

 private:
  asio::steady_timer timer_;
};

// One connection's socket and session, shared by the reader (serve_http2 itself) and the
// blocking work of its streams; the last of them to finish lets it go.
struct Http2Driver {
  Http2Driver(asio::ip::tcp::socket s, std::shared_ptr<const RouteTable> routes,
              asio::any_io_executor pool, ConnectionLimits time_limits)
      : socket(std::move(s)),
        connection(std::move(routes)),
        blocking(std::move(pool)),
        limits(time_limits),
        deadline(socket, limits),
        sending(socket, limits),
        flushed(socket.get_executor()) {
    deadline.on_expiry(&say_goodbye, this);
  }

  // Before the reader's deadline closes the connection: a GOAWAY, if it can go out at once.
  // While a flush is under way the socket is in the middle of a frame, or the client is not
  // reading; then the connection just closes.
  static void say_goodbye(void* context) {
    Http2Driver& d = *static_cast<Http2Driver*>(context);
    if (d.writing || d.closed) {
      return;
    }
    d.connection.say_goodbye();
    const std::span<const std::uint8_t> out = d.connection.take_output();
    boost::system::error_code ignored;
    (void)d.socket.write_some(asio::buffer(out.data(), out.size()), ignored);
  }

  asio::ip::tcp::socket socket;
  Http2ServerSession connection;
  asio::any_io_executor blocking;
  ConnectionLimits limits;
  Deadline deadline;  // what the reader waits for: a head, the next stream, progress
  Deadline sending;   // a write the client takes nothing of
  std::uint64_t seen_progress = 0;
  Signal flushed;        // a flush() has ended
  bool writing = false;  // a flush() is under way
  bool reading = true;
  bool closed = false;
  std::size_t working = 0;  // streams whose blocking work has not finished
};

void close(Http2Driver& d) {
  if (d.closed) {
    return;
  }
  d.closed = true;
  d.connection.abandon_work();
  boost::system::error_code ignored;
  d.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  d.socket.close(ignored);
  d.flushed.notify();
}

// Once everything that can be sent now has been sent: what the session still wants to write
// waits for the peer (a window update, say), so when it wants no more input there is no way
// forward; and once reading has ended, only running work can still add a reply.
void close_when_done(Http2Driver& d) {
  if (!d.writing && (!d.connection.wants_read() || (!d.reading && d.working == 0))) {
    close(d);
  }
}

asio::awaitable<void> run_work(std::shared_ptr<Http2Driver> d, Http2ServerSession::Work work);
void arm_deadline(Http2Driver& d);

// Hands the work of newly decided streams to the blocking pool.
void start_work(const std::shared_ptr<Http2Driver>& d) {
  for (Http2ServerSession::Work& work : d->connection.take_work()) {
    ++d->working;
    asio::co_spawn(d->socket.get_executor(), run_work(d, std::move(work)), asio::detached);
  }
}

// Sends what the session has to send until it has nothing more. One flush at a time: output
// that appears while one is under way (a reply whose work has finished, bytes the reader
// received) is taken by it before it ends.
asio::awaitable<void> flush(std::shared_ptr<Http2Driver> d) {
  d->writing = true;
  try {
    for (auto out = d->connection.take_output(); !out.empty() && !d->closed;
         out = d->connection.take_output()) {
      start_work(d);  // sending may have let held-back streams be decided
      if (co_await write_all(d->socket, asio::buffer(out.data(), out.size()), &d->sending)) {
        close(*d);
      }
    }
    start_work(d);
  } catch (const std::exception&) {
    close(*d);  // out of memory while building output: this connection ends
  }
  d->writing = false;
  d->flushed.notify();
  close_when_done(*d);
  if (d->reading && !d->closed) {
    // What was sent may have ended a stream or its work: the reader's wait changes with it.
    arm_deadline(*d);
  }
}

asio::awaitable<void> run_work(std::shared_ptr<Http2Driver> d, Http2ServerSession::Work work) {
  std::optional<Response> response;
  try {
    response = co_await runtime::run_blocking(d->blocking, std::move(work.run));
  } catch (const std::exception&) {
    // Out of memory in a handler, say: the connection ends, as any failure inside it does.
  }
  --d->working;
  if (!response) {
    close(*d);
    co_return;
  }
  d->connection.complete(work.stream_id, std::move(*response));
  if (d->writing || d->closed) {
    co_return;  // the flush under way sends the reply; or nobody is left to take it
  }
  co_await flush(d);
}

// What the connection waits for while it waits to read: the rest of a request head has its
// time limit, a connection without open streams or work its idle limit, and one with open
// streams must make progress (a body arriving, replies being taken, streams ending) within
// the body limit. Only while work runs (a start hashing a large program, say) is there none:
// its reply is progress when it comes.
void arm_deadline(Http2Driver& d) {
  const std::uint64_t progress = d.connection.progress();
  const bool progressed = progress != d.seen_progress;
  d.seen_progress = progress;
  if (d.connection.receiving_head()) {
    d.deadline.arm(Deadline::Kind::head);
  } else if (!d.connection.has_streams() && d.working == 0) {
    d.deadline.arm(Deadline::Kind::idle);
  } else if (d.working > 0) {
    d.deadline.clear();
  } else if (progressed) {
    d.deadline.renew(Deadline::Kind::body);
  } else {
    d.deadline.arm(Deadline::Kind::body);
  }
}

// Every read goes into this thread's buffer and is taken in whole by receive() before
// anything else runs on the thread, so a connection holds no read buffer of its own.
std::span<std::uint8_t> read_buffer() {
  thread_local std::array<std::uint8_t, READ_BUFFER_SIZE> buffer;
  return buffer;
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string already_received,
                                  std::shared_ptr<const RouteTable> routes,
                                  asio::any_io_executor blocking, ConnectionLimits limits,
                                  std::shared_ptr<ConnectionPeer> peer) {
  auto d = std::make_shared<Http2Driver>(std::move(socket), std::move(routes), std::move(blocking),
                                         limits);
  d->connection.set_peer(std::move(peer));
  try {
    boost::system::error_code ec;
    d->socket.non_blocking(true, ec);
    if (ec) {
      close(*d);
    }
    // A failed receive closes the session; the flush then only sends what is left and closes.
    (void)d->connection.receive(
        {reinterpret_cast<const std::uint8_t*>(already_received.data()), already_received.size()});
    already_received = std::string();
    start_work(d);
    co_await flush(d);

    bool half_closed = false;
    for (;;) {
      // What was asked for is sent before more is read, so a client that reads nothing is not
      // read from either. Blocking work does not hold reading up.
      while (d->writing && !d->closed) {
        co_await d->flushed.wait();
      }
      if (d->closed) {
        break;
      }
      arm_deadline(*d);
      auto [wait_ec] = co_await d->socket.async_wait(asio::ip::tcp::socket::wait_read, no_throw);
      if (wait_ec || d->closed) {
        break;
      }
      const std::span<std::uint8_t> buffer = read_buffer();
      const std::size_t received =
          d->socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
      if (ec == asio::error::would_block) {
        continue;
      }
      if (ec) {
        half_closed = ec == asio::error::eof;
        break;
      }
      (void)d->connection.receive({buffer.data(), received});
      start_work(d);
      if (!d->writing) {
        co_await flush(d);
      }
    }
    // The client has ended its sending side: HTTP lets it still wait for the replies of
    // what it sent, so the work that runs goes on, its replies go out as they come, and the
    // connection closes once they have. (A client that closed its connection outright looks
    // the same until a reply reaches it.) A connection that failed, was reset, or was closed
    // by its deadline has nobody left to answer: its work gives up.
    if (!half_closed) {
      d->connection.abandon_work();
    }
  } catch (const std::exception&) {
    close(*d);
  }
  d->deadline.clear();
  d->sending.clear();
  d->reading = false;
  close_when_done(*d);
}

}  // namespace tamber::control_api
