#include "service/hub/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <string_view>

#include "platform/socket.hpp"
#include "service/hub/http1_session.hpp"
#include "service/hub/http2_session.hpp"

namespace tamber::hub {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int LISTEN_BACKLOG = 128;
// The buffer a connection starts with, and keeps while idle when its requests fit: a request
// head with the token is a few hundred bytes, and Beast grows the buffer for larger ones.
// Starting at 4096 cost an idle keep-alive connection 3.5 KiB more for nothing.
constexpr std::size_t FIRST_READ = 512;

Error socket_error(const char* what, const boost::system::error_code& ec) {
  return Error(what, Error::os(ec.value(), ec.message()));
}

bool belongs_to_one_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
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

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const RouteTable> routes,
                                  WorkerPool& workers, asio::any_io_executor blocking) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // Each connection lives on one worker's loop from accept to close.
    auto [ec, socket] = co_await acceptor.async_accept(workers.next(), use_tuple);
    if (ec) {
      if (belongs_to_one_connection(ec)) {
        continue;
      }
      // Out of descriptors or memory, for instance: give the system a moment.
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    // Children close every inherited descriptor but the standard three, so a fork between
    // accept and this call cannot leak the connection; this keeps exec'd helpers clean too.
    (void)platform::set_not_inherited(socket.native_handle());
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    try {
      // Whatever escapes a connection's coroutine ends that connection alone.
      asio::co_spawn(executor, serve_connection(std::move(socket), routes, blocking),
                     [](const std::exception_ptr&) {});
    } catch (const std::exception&) {
      // No memory for the connection's coroutine: the socket closes, accepting goes on.
    }
  }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const RouteTable> routes,
                                       asio::any_io_executor blocking) {
  try {
    boost::beast::flat_buffer buffer;
    // Read until the bytes either are the HTTP/2 preface or cannot become it.
    for (;;) {
      const auto data = buffer.cdata();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), HTTP2_PREFACE.size());
      if (seen.substr(0, n) != HTTP2_PREFACE.substr(0, n)) {
        co_await serve_http1(std::move(socket), std::move(buffer), std::move(routes),
                             std::move(blocking));
        co_return;
      }
      if (seen.size() >= HTTP2_PREFACE.size()) {
        co_await serve_http2(std::move(socket), std::string(seen), std::move(routes),
                             std::move(blocking));
        co_return;
      }
      auto [ec, read] = co_await socket.async_read_some(buffer.prepare(FIRST_READ), use_tuple);
      if (ec) {
        co_return;
      }
      buffer.commit(read);
    }
  } catch (const std::exception&) {
    // Out of memory inside one connection, say: that connection ends, the others go on.
  }
}

}  // namespace tamber::hub
