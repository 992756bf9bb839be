#include "service/hub/http1_session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace tamber::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

RequestHead head_of(const http::request<http::buffer_body>& request) {
  RequestHead head;
  head.method = std::string(request.method_string());
  head.target = std::string(request.target());
  head.headers.reserve(static_cast<std::size_t>(std::distance(request.begin(), request.end())));
  for (const auto& field : request) {
    head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return head;
}

bool expects_continue(const http::request<http::buffer_body>& request) {
  const auto expect = request[http::field::expect];
  return beast::iequals(expect, "100-continue");
}

// Reads the rest of the body, handing each piece to `sink` (which may ignore it).
template <class Sink>
asio::awaitable<beast::error_code> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                             Parser& parser, Sink&& sink) {
  std::array<char, 16384> chunk;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    sink(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
    if (ec) {
      co_return ec;
    }
  }
  co_return beast::error_code{};
}

http::response<http::string_body> to_http(Response response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (Header& h : response.headers) {
    out.insert(h.name, std::move(h.value));
  }
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// The answer to a request the parser refused; it never reaches the routes.
http::response<http::string_body> parse_failure(const beast::error_code& ec) {
  const bool too_large = ec == http::error::header_limit;
  http::response<http::string_body> out{
      too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer,
                                  std::shared_ptr<const RouteTable> routes) {
  for (;;) {
    Parser parser;
    parser.body_limit(boost::none);

    auto [read_ec, read_n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (read_ec) {
      // A client that closes between requests is the normal end of a persistent connection.
      if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
          read_ec != asio::error::connection_reset && read_ec != asio::error::operation_aborted) {
        co_await http::async_write(socket, parse_failure(read_ec), use_tuple);
      }
      co_return;
    }

    auto& request = parser.get();
    const RequestHead head = head_of(request);
    Outcome outcome = routes->dispatch(head);
    bool keep_alive = request.keep_alive();

    Response response;
    if (std::holds_alternative<NeedBody>(outcome)) {
      if (expects_continue(request)) {
        http::response<http::empty_body> interim{http::status::continue_, request.version()};
        auto [ec, n] = co_await http::async_write(socket, interim, use_tuple);
        if (ec) {
          co_return;
        }
      }
      std::string body;
      const beast::error_code body_ec = co_await read_body(
          socket, buffer, parser, [&body](std::string_view piece) { body.append(piece); });
      if (body_ec) {
        keep_alive = false;
        if (body_ec == http::error::partial_message || body_ec == asio::error::eof ||
            body_ec == asio::error::connection_reset) {
          co_return;  // the client is gone: nobody to answer
        }
        response = routes->dispatch_with_body(head, Error(body_ec.message()));
      } else {
        response = routes->dispatch_with_body(head, std::move(body));
      }
    } else {
      response = std::get<Response>(std::move(outcome));
      // A client waiting for 100 Continue has not sent its body and will not, so the
      // connection cannot be reused; any other unread body is drained after the reply.
      if (!parser.is_done() && expects_continue(request)) {
        keep_alive = false;
      }
    }

    auto [write_ec, written] = co_await http::async_write(
        socket, to_http(std::move(response), request.version(), keep_alive), use_tuple);
    if (write_ec || !keep_alive) {
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!parser.is_done()) {
      const beast::error_code drain_ec =
          co_await read_body(socket, buffer, parser, [](std::string_view) {});
      if (drain_ec) {
        co_return;
      }
    }
  }
}

}  // namespace tamber::hub
