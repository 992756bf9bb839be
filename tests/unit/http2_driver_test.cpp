// The HTTP/2 socket driver, serve_http2, over loopback.
#include "service/hub/control_api/http2_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/http2_client.hpp"
#include "support/http2_frames.hpp"
#include "unit/http2_test_routes.hpp"

namespace tamber::control_api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view PREFACE = tamber::test_support::H2_PREFACE;

using tamber::test_support::Bytes;
using tamber::test_support::goaway_code;
using tamber::test_support::h2_frame;
using tamber::test_support::H2Frame;
using tamber::test_support::to_bytes;
using TestClient = tamber::test_support::Http2TestClient;
using RequestBody = TestClient::Body;
using http2_test::Calls;
using http2_test::JSON;
using http2_test::make_routes;
using http2_test::parse_frames;
using http2_test::with_token;

// serve_http2 over a loopback socket: the caller has already read the first bytes of the
// connection (as the listener does to pick the protocol), and the session takes it from there.
class ServeHttp2Test : public ::testing::Test {
 protected:
  using tcp = boost::asio::ip::tcp;

  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    boost::asio::co_spawn(io_, serve_one(), boost::asio::detached);
    // One thread, as every worker's loop has; the blocking work runs on a pool of its own.
    workers_.emplace_back([this] { io_.run(); });
    client_socket_.connect(acceptor_.local_endpoint());
  }

  // Returns once serve_http2 has ended and nothing is left to run.
  void wait_for_server() {
    for (std::thread& t : workers_) {
      t.join();
    }
    workers_.clear();
  }

  void TearDown() override {
    client_socket_.close();
    wait_for_server();
  }

  boost::asio::awaitable<void> serve_one() {
    auto [ec, socket] =
        co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    acceptor_.close();
    if (ec) {
      co_return;
    }
    std::string first(PREFACE.size(), '\0');
    auto [read_ec, n] = co_await boost::asio::async_read(
        socket, boost::asio::buffer(first), boost::asio::as_tuple(boost::asio::use_awaitable));
    first.resize(n);
    co_await serve_http2(std::move(socket), std::move(first), make_routes(calls_),
                         blocking_.get_executor());
    served_ = true;
  }

  void write(const Bytes& bytes) {
    boost::system::error_code ec;
    boost::asio::write(client_socket_, boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }

  // Reads what the server sends into the client until `done` or the server closes.
  bool exchange_until(TestClient& client, const std::function<bool()>& done) {
    std::array<std::uint8_t, 4096> buffer{};
    while (!done()) {
      write(client.take_output());
      boost::system::error_code ec;
      const std::size_t n = client_socket_.read_some(boost::asio::buffer(buffer), ec);
      if (ec) {
        return false;
      }
      client.receive(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    write(client.take_output());
    return true;
  }

  // For a server that is about to close by itself: everything the client has to say goes
  // out at once, and then the client only listens, so it never writes into a closed socket.
  void send_all_then_listen(TestClient& client) {
    write(client.take_output());
    client.receive(read_to_end());
  }

  // Reads until the server closes the connection; returns what arrived.
  Bytes read_to_end() {
    Bytes all;
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = client_socket_.read_some(boost::asio::buffer(buffer), ec);
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) {
        EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
        return all;
      }
    }
  }

  boost::asio::thread_pool blocking_{1};
  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  tcp::socket client_socket_{io_};
  std::vector<std::thread> workers_;
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
  std::atomic<bool> served_ = false;
};

TEST_F(ServeHttp2Test, AnswersRequestsAndEndsWhenTheClientCloses) {
  TestClient client;
  const std::int32_t ping = client.request("GET", "/ping", with_token());
  const std::int32_t start = client.request(
      "POST", "/start", JSON, RequestBody{.data = R"({"path":"p","arg":"q"})", .chunk = 2});
  ASSERT_TRUE(exchange_until(
      client, [&] { return client.reply(ping).closed && client.reply(start).closed; }));
  EXPECT_THAT(client.reply(ping).statuses, ElementsAre("200"));
  EXPECT_EQ(client.reply(ping).body, "ok");
  EXPECT_EQ(client.reply(start).body, "started p with q");

  client_socket_.shutdown(tcp::socket::shutdown_send);
  read_to_end();
  wait_for_server();
  EXPECT_TRUE(served_);
}

TEST_F(ServeHttp2Test, OtherStreamsAreReadAndAnsweredWhileAStreamsWorkRuns) {
  std::promise<void> release;
  calls_->hold_stops = release.get_future().share();
  std::future<void> began = calls_->stop_began.get_future();
  TestClient client;
  const std::int32_t stop = client.request("POST", "/stop", with_token());
  write(client.take_output());
  ASSERT_EQ(began.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  const std::int32_t ping = client.request("GET", "/ping", with_token());
  ASSERT_TRUE(exchange_until(client, [&] { return client.reply(ping).closed; }));
  EXPECT_EQ(client.reply(ping).body, "ok");
  EXPECT_TRUE(client.reply(stop).statuses.empty()) << "the stop has not ended yet";

  release.set_value();
  ASSERT_TRUE(exchange_until(client, [&] { return client.reply(stop).closed; }));
  EXPECT_THAT(client.reply(stop).statuses, ElementsAre("200"));
}

TEST_F(ServeHttp2Test, AClientGoneWhileAStreamsWorkRunsLeavesTheWorkToFinish) {
  std::promise<void> release;
  calls_->hold_stops = release.get_future().share();
  std::future<void> began = calls_->stop_began.get_future();
  TestClient client;
  client.request("POST", "/stop", with_token());
  write(client.take_output());
  ASSERT_EQ(began.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  client_socket_.close();
  release.set_value();
  // The session ends once the work has finished; its reply has nobody to go to.
  wait_for_server();
  EXPECT_TRUE(served_);
  std::lock_guard lock(calls_->mutex);
  EXPECT_EQ(calls_->stops, 1);
}

TEST_F(ServeHttp2Test, ClosesAfterTheClientsGoaway) {
  TestClient client;
  const std::int32_t ping = client.request("GET", "/ping", with_token());
  client.go_away();
  // The server closes by itself once the ping is answered: nothing is left to do.
  send_all_then_listen(client);
  EXPECT_THAT(client.reply(ping).statuses, ElementsAre("200"));
  EXPECT_EQ(client.reply(ping).body, "ok");
  wait_for_server();
  EXPECT_TRUE(served_);
}

TEST_F(ServeHttp2Test, GarbageAfterThePrefaceGetsGoawayAndClose) {
  write(to_bytes(tamber::test_support::h2_client_start() + h2_frame(NGHTTP2_DATA, 0, 0)));

  const std::vector<H2Frame> frames = parse_frames(read_to_end());
  EXPECT_EQ(goaway_code(frames), NGHTTP2_PROTOCOL_ERROR);
  wait_for_server();
  EXPECT_TRUE(served_);
}

TEST_F(ServeHttp2Test, NonHttp2BytesAreClosedWithoutAnswer) {
  // Exactly what the caller reads to pick the protocol, so the server leaves nothing unread.
  const std::string_view request_line = "GET /ping HTTP/1.1\r\nHost";
  ASSERT_EQ(request_line.size(), PREFACE.size());
  write(to_bytes(request_line));

  EXPECT_THAT(read_to_end(), IsEmpty());
  wait_for_server();
  EXPECT_TRUE(served_);
}

}  // namespace
}  // namespace tamber::control_api
