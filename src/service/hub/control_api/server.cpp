#include "service/hub/control_api/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/memory.hpp"
#include "platform/socket.hpp"
#include "service/hub/control_api/detect.hpp"
#include "service/hub/control_api/http1_scratch.hpp"
#include "service/hub/control_api/http1_session.hpp"
#include "service/hub/control_api/http2_driver.hpp"
#include "service/hub/runtime/descriptor_room.hpp"

namespace tamber::control_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int LISTEN_BACKLOG = 128;
// The first read of a connection, to tell the protocols apart: a request head with the token is
// a few hundred bytes, and Beast grows the buffer for larger ones.
constexpr std::size_t FIRST_READ = 512;

Error socket_error(const char* what, const boost::system::error_code& ec) {
  return Error(what, Error::os(ec.value(), ec.message()));
}

bool belongs_to_one_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Accepting waits a while when descriptors (or memory) have run out, rather than spinning.
asio::awaitable<void> give_the_system_a_moment(asio::steady_timer& pause) {
  pause.expires_after(std::chrono::seconds(1));
  (void)co_await pause.async_wait(use_tuple);
}

}  // namespace

Result<tcp::acceptor> open_listener(const asio::any_io_executor& executor,
                                    const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.open(endpoint.protocol(), ec); ec) {
    return socket_error("cannot create the listening socket", ec);
  }
  if (Result<void> r = platform::set_not_inherited(acceptor.native_handle()); !r) {
    return Error("cannot keep the listening socket from child processes", std::move(r).error());
  }
  if (Result<void> r = platform::set_listener_address_policy(acceptor); !r) {
    return Error("cannot set the listening socket's address policy", std::move(r).error());
  }
  if (acceptor.bind(endpoint, ec); ec) {
    return socket_error("cannot bind the listening socket", ec);
  }
  if (acceptor.listen(LISTEN_BACKLOG, ec); ec) {
    return socket_error("cannot listen", ec);
  }
  return acceptor;
}

namespace {

// Set at start-up while no other thread runs, and taken by the one listener made after.
std::optional<platform::ListenerSocket>& system_listener() {
  static std::optional<platform::ListenerSocket> passed;
  return passed;
}

}  // namespace

Result<void> take_system_listener() {
  Result<std::optional<platform::ListenerSocket>> passed =
      platform::take_listener_from_system(LISTEN_ADDR);
  if (!passed) {
    return std::move(passed).error();
  }
  system_listener() = std::move(passed).value();
  return {};
}

Result<tcp::acceptor> open_product_listener(const asio::any_io_executor& executor) {
  std::optional<platform::ListenerSocket>& passed = system_listener();
  if (!passed) {
    return open_listener(executor, LISTEN_ADDR);
  }
  // Already bound and listening, with the system's backlog; the address was checked when it
  // was taken.
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.assign(LISTEN_ADDR.protocol(), passed->get(), ec); ec) {
    return socket_error("cannot take over the listening socket systemd passed", ec);
  }
  (void)passed->release();  // the acceptor's now
  passed.reset();
  return acceptor;
}

namespace {

// What every connection of one listener shares.
struct Listener {
  std::shared_ptr<const RouteTable> routes;
  asio::any_io_executor blocking;
  ConnectionLimits limits;
};

// A connection between bursts of bytes: its socket, its deadline, and what it shares with the
// listener's other connections. The read buffer, the parser and the coroutines that serve
// requests exist only while bytes are being worked on, so a connection waiting for its next
// request costs little more than its socket.
struct Connection {
  Connection(runtime::WorkerPool::Seat seat_on_loop, tcp::socket s,
             std::shared_ptr<const Listener> l, std::shared_ptr<ConnectionPeer> p)
      : seat(std::move(seat_on_loop)),
        socket(std::move(s)),
        listener(std::move(l)),
        deadline(socket, listener->limits),
        peer(std::move(p)) {}

  runtime::WorkerPool::Seat seat;  // given back when the connection ends
  tcp::socket socket;
  std::shared_ptr<const Listener> listener;
  Deadline deadline;
  bool http1 = false;  // the protocol is known to be HTTP/1.1
  RejectionStreak rejected;
  // Who is at the other end, for the administrators' record; every request carries it.
  std::shared_ptr<ConnectionPeer> peer;
};
using ConnectionPtr = std::unique_ptr<Connection>;

asio::awaitable<ConnectionPtr> serve_bytes(ConnectionPtr c);
void await_bytes(ConnectionPtr c);

// The connection's record lent to the request head of a scratch for as long as it serves.
struct LentPeer {
  LentPeer(RequestHead& h, std::shared_ptr<ConnectionPeer> peer) : head(h) {
    head.peer = std::move(peer);
  }
  LentPeer(const LentPeer&) = delete;
  LentPeer& operator=(const LentPeer&) = delete;
  ~LentPeer() { head.peer.reset(); }
  RequestHead& head;
};

// Serves the connection's bytes in a coroutine of their own; the connection comes back to
// wait if it is kept.
void spawn_serving(ConnectionPtr c) {
  auto executor = c->socket.get_executor();
  try {
    // Whatever escapes the coroutine ends this connection alone.
    asio::co_spawn(executor, serve_bytes(std::move(c)),
                   [](const std::exception_ptr&, ConnectionPtr kept) {
                     if (kept) {
                       await_bytes(std::move(kept));
                     }
                   });
  } catch (const std::exception&) {
    // No memory for the coroutine: the connection closes.
  }
}

// Waits, with neither buffer nor coroutine, until the connection's next bytes come (or its
// deadline closes it), then serves them.
void await_bytes(ConnectionPtr c) {
  Connection& connection = *c;
  // A new connection has its head's time from the start; a kept-alive one its idle time.
  connection.deadline.arm(connection.http1 ? Deadline::Kind::idle : Deadline::Kind::head);
  auto on_readable = [c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (!ec) {
      spawn_serving(std::move(c));
    }
    // Otherwise closed by its deadline, or the loop is going away.
  };
  connection.socket.async_wait(tcp::socket::wait_read, std::move(on_readable));
}

// Serves what has come on the connection; returns it if it is to wait for more, or nothing
// when it is done.
asio::awaitable<ConnectionPtr> serve_bytes(ConnectionPtr c) {
  try {
    Http1ScratchPtr scratch = take_http1_scratch();
    boost::beast::flat_buffer& buffer = scratch->buffer;
    // Read until the bytes either are the HTTP/2 preface or cannot become it.
    while (!c->http1) {
      const auto data = buffer.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const Protocol protocol = detect_protocol(seen);
      if (protocol == Protocol::http1) {
        c->http1 = true;
        break;
      }
      if (protocol == Protocol::http2) {
        std::string received(seen);
        scratch.reset();
        c->deadline.clear();
        // The connection, and with it its seat on the loop, lives on while HTTP/2 serves it.
        const Listener& listener = *c->listener;
        co_await serve_http2(std::move(c->socket), std::move(received), listener.routes,
                             listener.blocking, listener.limits, c->peer);
        co_return nullptr;
      }
      auto [ec, read] = co_await c->socket.async_read_some(buffer.prepare(FIRST_READ), use_tuple);
      if (ec) {
        co_return nullptr;
      }
      buffer.commit(read);
    }
    const Listener& listener = *c->listener;
    // The scratch goes back to the thread's spares, where it must not keep the connection's
    // record alive or lend it to another connection.
    const LentPeer lent(scratch->head, c->peer);
    if (!co_await serve_http1_requests_on(c->socket, *scratch, *listener.routes, listener.blocking,
                                          &c->deadline, &c->rejected)) {
      co_return nullptr;
    }
    co_return c;
  } catch (const std::exception&) {
    // Out of memory inside one connection, say: that connection ends, the others go on.
    co_return nullptr;
  }
}

// Gives the heap's free memory back to the system once connections have fallen well below
// their peak: what a burst of connections or of large replies took stays resident otherwise.
// It looks once a second, and only while there have been connections since it last gave
// memory back, so a service without connections has no timer running.
class MemoryReturn : public std::enable_shared_from_this<MemoryReturn> {
 public:
  explicit MemoryReturn(runtime::WorkerPool& workers) : workers_(workers) {}

  // Called by the accept loop for each connection taken, on the loop's own thread.
  void taken(const asio::any_io_executor& executor) {
    peak_ = std::max(peak_, workers_.connections());
    if (!watching_) {
      watching_ = true;
      asio::co_spawn(executor, watch(shared_from_this(), executor),
                     [](const std::exception_ptr&) {});
    }
  }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<MemoryReturn> self,
                                     asio::any_io_executor executor) {
    asio::steady_timer tick(executor);
    while (self->peak_ > 0) {
      tick.expires_after(std::chrono::seconds(1));
      (void)co_await tick.async_wait(use_tuple);
      const std::size_t now = self->workers_.connections();
      self->peak_ = std::max(self->peak_, now);
      // Half the peak gone, or all of it: a few connections coming and going give nothing
      // worth walking the heap for.
      if (now == 0 || (self->peak_ - now >= MEMORY_RETURN_DROP && now <= self->peak_ / 2)) {
        platform::return_free_memory();
        self->peak_ = now;
      }
    }
    self->watching_ = false;
  }

  static constexpr std::size_t MEMORY_RETURN_DROP = 16;

  runtime::WorkerPool& workers_;
  std::size_t peak_ = 0;
  bool watching_ = false;
};

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const RouteTable> routes,
                                  runtime::WorkerPool& workers, asio::any_io_executor blocking,
                                  ConnectionLimits limits) {
  auto listener =
      std::make_shared<const Listener>(Listener{std::move(routes), std::move(blocking), limits});
  boost::system::error_code local_ec;
  const tcp::endpoint local = acceptor.local_endpoint(local_ec);
  asio::steady_timer pause(acceptor.get_executor());
  // Shared with its watch, which may outlive this frame when the loop goes away.
  const auto memory = std::make_shared<MemoryReturn>(workers);
  for (;;) {
    // Each connection lives on one worker's loop from accept to close.
    runtime::WorkerPool::Seat seat = workers.seat();
    tcp::endpoint remote;
    auto [ec, socket] = co_await acceptor.async_accept(seat.context(), remote, use_tuple);
    if (ec) {
      if (belongs_to_one_connection(ec)) {
        continue;
      }
      // Out of descriptors or memory, for instance.
      co_await give_the_system_a_moment(pause);
      continue;
    }
    if (!platform::leaves_descriptor_reserve(socket.native_handle(), runtime::DESCRIPTOR_RESERVE)) {
      // The client sees its connection closed; the ones after it wait in the backlog until
      // connections have ended and given descriptors back.
      boost::system::error_code ignored;
      socket.close(ignored);
      co_await give_the_system_a_moment(pause);
      continue;
    }
    // Children close every inherited descriptor but the standard three, so a fork between
    // accept and this call cannot leak the connection; this keeps exec'd helpers clean too.
    (void)platform::set_not_inherited(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Replies are written at once where the socket takes them (write_all); asynchronous
    // operations are not affected by this.
    socket.non_blocking(true, ignored);
    // A peer that vanished without a FIN or a reset is noticed even while no time limit runs.
    // Where the system will not have it, the connection goes on without.
    (void)platform::set_keep_alive(socket.native_handle(), listener->limits.keep_alive_idle,
                                   listener->limits.keep_alive_interval,
                                   listener->limits.keep_alive_probes);
    memory->taken(acceptor.get_executor());
    // The rest happens on the connection's own loop: its deadline belongs to that loop.
    auto executor = socket.get_executor();
    try {
      asio::post(executor, [c = std::make_unique<Connection>(
                                std::move(seat), std::move(socket), listener,
                                std::make_shared<ConnectionPeer>(local, remote))]() mutable {
        await_bytes(std::move(c));
      });
    } catch (const std::exception&) {
      // No memory for the connection: the socket closes, accepting goes on.
    }
  }
}

}  // namespace tamber::control_api
