// The raw bytes of one HTTP/1.1 connection, through the service's own session code on an
// in-memory stream. The first input byte sets how many bytes each read returns, so requests
// arrive cut at every place; the rest is what the client sends before it half-closes.
//
// Checks: the session ends (no hang, nothing leaks), and what it sent is a sequence of whole
// HTTP/1.1 responses, each with a status the service can give.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "routes.hpp"
#include "service/hub/control_api/http1_session.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace control_api = tamber::control_api;
using tamber::fuzz::routes;

// Serves requests on one connection until the client closes it or an error ends it, as the
// server does between its waits for readability.
boost::asio::awaitable<void> serve_stream(beast::test::stream stream) {
  control_api::Http1ScratchPtr scratch = control_api::take_http1_scratch();
  control_api::RejectionStreak rejected;
  const std::shared_ptr<const control_api::RouteTable> table = routes();
  const asio::any_io_executor blocking = stream.get_executor();
  while (co_await control_api::serve_http1_requests_on(stream, *scratch, *table, blocking, nullptr,
                                                       &rejected)) {
  }
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http1_session_fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

bool known_status(unsigned status) {
  switch (status) {
    case 100:
    case 200:
    case 400:
    case 401:
    case 405:
    case 415:
    case 431:
      return true;
    default:
      return false;
  }
}

// Splits what the server sent into responses; every one must be whole and well-formed.
void check_responses(std::string_view sent) {
  while (!sent.empty()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(sent.data(), sent.size()), ec);
    if (ec || !parser.is_done())
      fail("the server sent something that is not a whole response", ec.message());
    if (!known_status(parser.get().result_int()))
      fail("unexpected status", std::to_string(parser.get().result_int()));
    sent.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::size_t read_size = data[0] < 128 ? std::size_t{data[0]} + 1 : 1 << 20;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  asio::io_context io;
  beast::test::stream server(io);
  beast::test::stream client(io);
  server.connect(client);
  server.read_size(read_size);
  server.append(bytes);
  server.close_remote();  // the client has sent everything

  bool finished = false;
  asio::co_spawn(io, serve_stream(std::move(server)), [&finished](std::exception_ptr e) {
    if (e)
      fail("the session threw", "");
    finished = true;
  });
  io.run();
  if (!finished)
    fail("the session did not end after the client closed", "");
  check_responses(client.str());
  return 0;
}
