// Writing a reply to a connection's socket under the send limit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <concepts>
#include <cstddef>
#include <tuple>

#include "service/hub/control_api/connection_deadline.hpp"

namespace tamber::control_api {

// Writes what a non-blocking socket takes at once; `ec` is would_block where it takes nothing
// or the stream cannot be written without waiting (an in-memory stream of the tests).
template <class Stream, class ConstBufferSequence>
std::size_t write_now(Stream& stream, const ConstBufferSequence& buffers,
                      boost::system::error_code& ec) {
  if constexpr (requires {
                  { stream.non_blocking() } -> std::convertible_to<bool>;
                  stream.write_some(buffers, ec);
                }) {
    if (stream.non_blocking()) {
      return stream.write_some(buffers, ec);
    }
  }
  ec = boost::asio::error::would_block;
  return 0;
}

// Writes all of `buffers`. What the socket takes at once is written here: a reply is nearly
// always small enough for that, and an asynchronous write that could complete at once would
// still hand its completion to the loop, which then polls the reactor once more before the
// session goes on. Only what has to wait for the client is written asynchronously: `deadline`,
// if given, gives each such write the send limit afresh, so that a client that takes its reply
// slowly is not cut while one that takes nothing is; it is cleared once all is written.
template <class Stream, class ConstBufferSequence>
boost::asio::awaitable<boost::system::error_code> write_all(Stream& stream,
                                                            const ConstBufferSequence& buffers,
                                                            Deadline* deadline) {
  boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
  while (boost::asio::buffer_size(rest) > 0) {
    boost::system::error_code ec;
    std::size_t n = write_now(stream, rest, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      if (deadline != nullptr) {
        deadline->renew(Deadline::Kind::send);
      }
      std::tie(ec, n) =
          co_await stream.async_write_some(rest, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (ec) {
      co_return ec;
    }
    rest.consume(n);
  }
  if (deadline != nullptr) {
    deadline->clear();
  }
  co_return boost::system::error_code{};
}

}  // namespace tamber::control_api
