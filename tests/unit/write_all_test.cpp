// write_all: what a non-blocking socket takes at once is written without a round of the loop,
// the rest waits for the client under the send limit, and every byte arrives in order.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/socket_write.hpp"

namespace tamber::control_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Pair {
  tcp::socket server;
  tcp::socket client;
};

Pair connected(asio::io_context& io, int client_receive_buffer = 0) {
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket client(io);
  client.open(tcp::v4());
  if (client_receive_buffer > 0) {
    client.set_option(asio::socket_base::receive_buffer_size(client_receive_buffer));
  }
  client.connect(acceptor.local_endpoint());
  return {acceptor.accept(), std::move(client)};
}

// A reply of `size` bytes that shows where a byte went missing or out of order.
std::string numbered(std::size_t size) {
  std::string out;
  out.reserve(size + 16);
  for (std::size_t k = 0; out.size() < size; ++k) {
    out += std::to_string(k);
    out += ',';
  }
  out.resize(size);
  return out;
}

struct Written {
  bool done = false;  // write_all has returned, in the coroutine that called it
  boost::system::error_code ec;
};

void spawn_write(asio::io_context& io, tcp::socket& socket, const std::string& data,
                 Deadline* deadline, Written& result) {
  const std::array<asio::const_buffer, 2> pieces{
      asio::buffer(data.data(), data.size() / 2),
      asio::buffer(data.data() + data.size() / 2, data.size() - data.size() / 2)};
  asio::co_spawn(
      io,
      [&socket, pieces, deadline, &result]() -> asio::awaitable<void> {
        result.ec = co_await write_all(socket, pieces, deadline);
        result.done = true;
      },
      asio::detached);
}

// Whether write_all has returned once the loop has run the handler that called it, for a
// small reply.
bool written_in_the_first_handler(bool non_blocking) {
  asio::io_context io;
  Pair pair = connected(io);
  pair.server.non_blocking(non_blocking);
  const std::string reply = numbered(100);
  Written written;
  spawn_write(io, pair.server, reply, nullptr, written);
  EXPECT_EQ(io.run_one(), 1u);
  const bool at_once = written.done;
  io.run();
  EXPECT_TRUE(written.done);
  EXPECT_FALSE(written.ec) << written.ec.message();
  std::string received(reply.size(), '\0');
  asio::read(pair.client, asio::buffer(received));
  EXPECT_EQ(received, reply);
  return at_once;
}

// A socket in blocking mode (an in-memory stream is the same) goes through the loop: even a
// write that completes at once hands its completion to the loop first.
TEST(WriteAll, AReplyTheSocketTakesIsWrittenWithoutARoundOfTheLoop) {
  EXPECT_TRUE(written_in_the_first_handler(true));
  EXPECT_FALSE(written_in_the_first_handler(false));
}

// Far more than the socket buffers hold, to a client that takes it slowly: part goes at once,
// the rest as the client reads, under the send limit, which a client that keeps reading
// never meets.
TEST(WriteAll, WhatHasToWaitIsWrittenAsTheClientReadsInOrder) {
  asio::io_context io;
  Pair pair = connected(io, 4096);
  pair.server.non_blocking(true);
  ConnectionLimits limits;
  limits.send = std::chrono::seconds(30);
  std::optional<Deadline> deadline(std::in_place, pair.server, limits);
  const std::string reply = numbered(8U << 20);
  std::string received;
  std::thread reader([&] {
    std::array<char, 1024> chunk;
    boost::system::error_code ec;
    while (received.size() < reply.size() && !ec) {
      const std::size_t n = pair.client.read_some(asio::buffer(chunk), ec);
      received.append(chunk.data(), n);
    }
  });
  Written written;
  spawn_write(io, pair.server, reply, &*deadline, written);
  io.run();
  reader.join();
  ASSERT_TRUE(written.done);
  EXPECT_FALSE(written.ec) << written.ec.message();
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_TRUE(received == reply) << "the bytes differ from the reply";
}

// A client that has gone: the write ends with the error, and the process lives on.
TEST(WriteAll, AClientThatHasGoneEndsTheWriteWithAnError) {
  asio::io_context io;
  Pair pair = connected(io);
  pair.server.non_blocking(true);
  // A close that lingers for nothing resets the connection.
  pair.client.set_option(asio::socket_base::linger(true, 0));
  pair.client.close();
  const std::string reply = numbered(1U << 20);
  Written written;
  // The reset may need a moment to arrive; each try writes to the dead connection.
  for (int attempt = 0; attempt < 100 && !written.ec; ++attempt) {
    written = {};
    spawn_write(io, pair.server, reply, nullptr, written);
    io.restart();
    io.run();
    ASSERT_TRUE(written.done);
  }
  EXPECT_TRUE(written.ec == asio::error::connection_reset || written.ec == asio::error::broken_pipe)
      << written.ec.message();
}

}  // namespace
}  // namespace tamber::control_api
