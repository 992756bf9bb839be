#include "service/hub/http1_session.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "text/ascii.hpp"

namespace tamber::hub {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

// Copies the parsed head into `head`, reusing the storage of the connection's previous request
// so that a request like the one before it allocates nothing here.
void fill_head(RequestHead& head, const http::request<http::buffer_body>& request) {
  head.method.assign(request.method_string());
  head.target.assign(request.target());
  std::size_t count = 0;
  for (const auto& field : request) {
    if (count == head.headers.size()) {
      head.headers.emplace_back();
    }
    Header& h = head.headers[count++];
    h.name.assign(field.name_string());
    h.value.assign(field.value());
  }
  head.headers.resize(count);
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

bool write_response_head(const Response& response, unsigned version, bool keep_alive,
                         std::string& out) {
  const unsigned status = response.status;
  if (status < 200 || status > 999 || status == 204 || status == 304 || version > 99) {
    return false;
  }
  for (const Header& h : response.headers) {
    if (text::iequals(h.name, "connection") || text::iequals(h.name, "content-length") ||
        text::iequals(h.name, "transfer-encoding")) {
      return false;
    }
  }
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const Header& h : response.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // Beast's keep_alive(): HTTP/1.0 says keep-alive, HTTP/1.1 says close, each only when it
  // differs from the version's default.
  if (version < 11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  } else if (version >= 11 && !keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "Content-Length: ";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.body.size());
  out.append(digits, end);
  out += "\r\n\r\n";
  return true;
}

asio::awaitable<void> serve_http1(tcp::socket socket, beast::flat_buffer buffer,
                                  std::shared_ptr<const RouteTable> routes) {
  // Kept from request to request so that their storage is reused.
  RequestHead head;
  std::string reply_head;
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
    fill_head(head, request);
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

    beast::error_code write_ec;
    if (write_response_head(response, request.version(), keep_alive, reply_head)) {
      // Head and body in one gather write, without copying the body.
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(reply_head),
                                                     asio::buffer(response.body)};
      auto [ec, written] = co_await asio::async_write(socket, pieces, use_tuple);
      write_ec = ec;
    } else {
      auto [ec, written] = co_await http::async_write(
          socket, to_http(std::move(response), request.version(), keep_alive), use_tuple);
      write_ec = ec;
    }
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
