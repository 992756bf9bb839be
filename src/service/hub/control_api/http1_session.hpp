// The HTTP/1.1 session, with persistent connections, on Boost.Beast's parser, over any
// Beast-style asynchronous stream. The product's instance, for a TCP socket, is compiled once
// in http1_session.cpp; the fuzzer feeds it from an in-memory stream, so that what it tests is
// this very code.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <memory_resource>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/http1_reply_head.hpp"
#include "service/hub/control_api/http1_scratch.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "service/hub/control_api/socket_write.hpp"
#include "service/hub/runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace tamber::control_api {
namespace http1_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body, std::pmr::polymorphic_allocator<char>>;
using Request = Parser::value_type;

// Copies the parsed head into `head`, reusing the storage of an earlier request so that a
// request like the one before it allocates nothing here.
inline void fill_head(RequestHead& head, const Request& request) {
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

inline bool expects_continue(const Request& request) {
  const auto expect = request[http::field::expect];
  return text::iequals(expect, "100-continue");
}

// Reads the rest of the body, handing each piece to `sink` (which may ignore it). `deadline`,
// if given, gives each read the body limit afresh: a body that stops arriving is cut, one
// that goes on slowly is not. It is cleared at the end, so that the work after has none.
template <class Stream, class Sink>
asio::awaitable<beast::error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                             Parser& parser, Sink&& sink, Deadline* deadline) {
  std::array<char, 16384> chunk;
  beast::error_code result;
  while (!parser.is_done()) {
    if (deadline != nullptr) {
      deadline->renew(Deadline::Kind::body);
    }
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec == http::error::need_buffer) {
      ec = {};
    }
    sink(std::string_view(chunk.data(), chunk.size() - parser.get().body().size));
    if (ec) {
      result = ec;
      break;
    }
  }
  if (deadline != nullptr) {
    deadline->clear();
  }
  co_return result;
}

// Writes a message through Beast's serializer, with the send limit as write_all has it.
template <class Stream, bool isRequest, class Body, class Fields>
asio::awaitable<beast::error_code> write_message(Stream& stream,
                                                 http::message<isRequest, Body, Fields>& message,
                                                 Deadline* deadline) {
  http::serializer<isRequest, Body, Fields> serializer(message);
  while (!serializer.is_done()) {
    if (deadline != nullptr) {
      deadline->renew(Deadline::Kind::send);
    }
    auto [ec, n] = co_await http::async_write_some(stream, serializer, use_tuple);
    if (ec) {
      co_return ec;
    }
  }
  if (deadline != nullptr) {
    deadline->clear();
  }
  co_return beast::error_code{};
}

inline http::response<http::string_body> to_http(Response response, unsigned version,
                                                 bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (Header& h : response.headers) {
    out.insert(h.name, std::move(h.value));
  }
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// A stream that can be watched for its peer's close while a request's work runs: bytes can
// be peeked at without being taken, and the peek cancelled.
template <class Stream>
concept Watchable = requires(Stream& s, asio::mutable_buffer b, beast::error_code ec) {
  s.async_receive(b, asio::socket_base::message_peek, use_tuple);
  s.cancel(ec);
};

// Runs the deferred work on `blocking` and returns its response, or nothing when the client
// has gone meanwhile. When `watch` is set (no further request has arrived yet), the connection
// is watched while the work runs: a client that resets it is gone, the work's token is stopped
// so that a start stops hashing, and what the work then answers was written for nobody and is
// not sent. The end of the client's sending (a half-close) is no going: HTTP lets a client end
// its side once its request is sent and still wait for the reply, so the work goes on and is
// answered. (A client that closed its connection outright looks the same from here until a
// reply reaches it.) Bytes that arrive instead (a pipelined request) stay unread for the next
// request.
template <class Stream>
asio::awaitable<std::optional<Response>> run_deferred(Stream& stream, bool watch, Deferred deferred,
                                                      const asio::any_io_executor& blocking) {
  std::stop_source abandon;
  auto work = [run = std::move(deferred.work), token = abandon.get_token()]() mutable {
    return run(token);
  };
  if constexpr (Watchable<Stream>) {
    if (watch) {
      struct Finish {
        bool done = false;
        std::exception_ptr failure;
        Response response;
      } finish;
      asio::steady_timer finished(stream.get_executor(), asio::steady_timer::time_point::max());
      // The handler runs on this connection's loop, like the rest of the session, and this
      // frame waits for it below.
      asio::co_spawn(
          blocking, runtime::runtime_detail::call(std::move(work)),
          asio::bind_executor(stream.get_executor(), [&](std::exception_ptr e, Response response) {
            finish.done = true;
            finish.failure = e;
            finish.response = std::move(response);
            beast::error_code ignored;
            stream.cancel(ignored);
            finished.cancel();
          }));
      char probe = 0;
      auto [ec, n] = co_await stream.async_receive(asio::buffer(&probe, 1),
                                                   asio::socket_base::message_peek, use_tuple);
      if (ec && ec != asio::error::eof && !finish.done) {
        abandon.request_stop();
      }
      while (!finish.done) {
        (void)co_await finished.async_wait(use_tuple);
      }
      if (finish.failure) {
        std::rethrow_exception(finish.failure);
      }
      if (abandon.stop_requested()) {
        co_return std::nullopt;
      }
      co_return std::move(finish.response);
    }
  }
  co_return co_await runtime::run_blocking(blocking, std::move(work));
}

// The response of an answer, its blocking work run on `blocking` if it has some; nothing when
// the client went away while that work ran.
template <class Stream>
asio::awaitable<std::optional<Response>> run_to_response(Stream& stream,
                                                         const beast::flat_buffer& buffer,
                                                         ResponseOrDeferred answer,
                                                         const asio::any_io_executor& blocking) {
  if (Deferred* deferred = std::get_if<Deferred>(&answer)) {
    co_return co_await run_deferred(stream, buffer.size() == 0, std::move(*deferred), blocking);
  }
  co_return std::get<Response>(std::move(answer));
}

// The answer to a request the parser refused; it never reaches the routes.
inline http::response<http::string_body> parse_failure(const beast::error_code& ec) {
  const bool too_large = ec == http::error::header_limit;
  http::response<http::string_body> out{
      too_large ? http::status::request_header_fields_too_large : http::status::bad_request, 11};
  out.keep_alive(false);
  out.prepare_payload();
  return out;
}

// Ends our sending side: a socket is half-closed, so the client still reads what was sent;
// a stream without that notion is closed.
template <class Stream>
void end_sending(Stream& stream) {
  beast::error_code ignored;
  if constexpr (requires { stream.shutdown(asio::socket_base::shutdown_send, ignored); }) {
    stream.shutdown(asio::socket_base::shutdown_send, ignored);
  } else {
    stream.close();
  }
}

}  // namespace http1_detail

// Serves the requests on `stream` whose bytes have come, beginning with those already in
// `scratch.buffer`. Returns true when the connection is kept alive and nothing of it is left
// to read: the caller waits for its next bytes. Returns false when the connection is done
// (the client closed it, an error, or a reply that closes it). `deadline`, if given, is armed
// for each request head while it is read and cleared once it is complete; with it, a
// kept-alive connection first waits here for its next request, and returns true only once it
// has been quiet for the linger time. Without it, true is returned after every reply that
// leaves nothing to read. Blocking handlers run on `blocking`. `rejected`, if given, is the
// connection's run of rejected requests, kept from call to call: once it is
// MAX_REJECTED_REQUESTS long the reply closes the connection.
template <class Stream>
boost::asio::awaitable<bool> serve_http1_requests_on(Stream& stream, Http1Scratch& scratch,
                                                     const RouteTable& routes,
                                                     const boost::asio::any_io_executor& blocking,
                                                     Deadline* deadline,
                                                     RejectionStreak* rejected) {
  using namespace http1_detail;

  beast::flat_buffer& buffer = scratch.buffer;
  RequestHead& head = scratch.head;
  std::string& reply_head = scratch.reply_head;
  // Waiting for the next request of a kept-alive connection, buffer and coroutine in hand.
  bool lingering = false;
  for (;;) {
    // The fields of the request before are gone with its parser.
    scratch.fields.reset();
    Parser parser(std::piecewise_construct, std::make_tuple(),
                  std::make_tuple(scratch.fields.allocator()));
    parser.body_limit(boost::none);

    if (deadline != nullptr) {
      deadline->arm(lingering ? Deadline::Kind::linger : Deadline::Kind::head);
    }
    beast::error_code read_ec;
    for (;;) {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
      if (ec != asio::error::operation_aborted || deadline == nullptr ||
          !deadline->take_lingered()) {
        read_ec = ec;
        break;
      }
      if (buffer.size() == 0 && !parser.got_some()) {
        co_return true;  // quiet for a while: the caller waits without the scratch
      }
      // A head under way: from now on it has its own limit. The parser goes on with it, as
      // it has already taken the complete lines (the request line, whole fields) out of the
      // buffer, and a new parser would start in the middle of the head.
      deadline->arm(Deadline::Kind::head);
    }
    if (read_ec) {
      // A client that closes between requests is the normal end of a persistent connection;
      // one whose deadline closed the socket gets no answer either.
      if (read_ec != http::error::end_of_stream && read_ec != asio::error::eof &&
          read_ec != asio::error::connection_reset && read_ec != asio::error::operation_aborted &&
          read_ec != asio::error::bad_descriptor) {
        auto failure = parse_failure(read_ec);
        (void)co_await write_message(stream, failure, deadline);
      }
      co_return false;
    }
    if (deadline != nullptr) {
      deadline->clear();
    }
    lingering = false;

    auto& request = parser.get();
    fill_head(head, request);
    Outcome outcome = routes.dispatch(head);
    bool keep_alive = request.keep_alive();

    std::optional<Response> answered;
    if (const NeedBody* need = std::get_if<NeedBody>(&outcome)) {
      if (expects_continue(request)) {
        http::response<http::empty_body> interim{http::status::continue_, request.version()};
        if (co_await write_message(stream, interim, deadline)) {
          co_return false;
        }
      }
      std::string body;
      const beast::error_code body_ec = co_await read_body(
          stream, buffer, parser, [&body](std::string_view piece) { body.append(piece); },
          deadline);
      if (body_ec) {
        keep_alive = false;
        if (body_ec == http::error::partial_message || body_ec == asio::error::eof ||
            body_ec == asio::error::connection_reset) {
          co_return false;  // the client is gone: nobody to answer
        }
        answered = co_await run_to_response(
            stream, buffer, routes.answer_with_body(*need, Error(body_ec.message())), blocking);
      } else {
        answered = co_await run_to_response(
            stream, buffer, routes.answer_with_body(*need, std::move(body)), blocking);
      }
    } else {
      if (Deferred* deferred = std::get_if<Deferred>(&outcome)) {
        answered =
            co_await run_deferred(stream, buffer.size() == 0, std::move(*deferred), blocking);
      } else {
        answered = std::get<Response>(std::move(outcome));
      }
      // A client waiting for 100 Continue has not sent its body and will not, so the
      // connection cannot be reused; any other unread body is drained after the reply.
      if (!parser.is_done() && expects_continue(request)) {
        keep_alive = false;
      }
    }

    if (!answered) {
      co_return false;  // the client is gone: its reply is not sent
    }
    Response& response = *answered;

    if (rejected != nullptr && rejected->count(response.status)) {
      keep_alive = false;  // see MAX_REJECTED_REQUESTS
    }

    beast::error_code write_ec;
    if (write_response_head(response, request.version(), keep_alive, reply_head)) {
      // Head and body in one gather write, without copying the body.
      const std::array<asio::const_buffer, 2> pieces{asio::buffer(reply_head),
                                                     asio::buffer(response.body)};
      write_ec = co_await write_all(stream, pieces, deadline);
    } else {
      auto message = to_http(std::move(response), request.version(), keep_alive);
      write_ec = co_await write_message(stream, message, deadline);
    }
    if (write_ec || !keep_alive) {
      end_sending(stream);
      co_return false;
    }
    if (!parser.is_done()) {
      const beast::error_code drain_ec = co_await read_body(
          stream, buffer, parser, [](std::string_view) {}, deadline);
      if (drain_ec) {
        co_return false;
      }
    }
    if (buffer.size() == 0) {
      if (deadline == nullptr) {
        co_return true;
      }
      lingering = true;
    }
  }
}

// The product's instance, compiled in http1_session.cpp.
extern template boost::asio::awaitable<bool> serve_http1_requests_on(
    boost::asio::ip::tcp::socket& stream, Http1Scratch& scratch, const RouteTable& routes,
    const boost::asio::any_io_executor& blocking, Deadline* deadline, RejectionStreak* rejected);

}  // namespace tamber::control_api
