// Faults from clients and children against the real server and supervisor: each must leave
// the service serving everyone else, lose no log line it should keep, and leak nothing.
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/supervisor/capture.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "support/case_name.hpp"
#include "support/harness.hpp"
#include "support/http2_frames.hpp"
#include "support/probes.hpp"

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

Request start_request(const std::string& arg, const std::string& path = FIXTURE) {
  Request r;
  r.method = "POST";
  r.target = "/start";
  r.body = start_body(path, arg);
  return with_token(r);
}

Request stop_request() {
  Request r;
  r.method = "POST";
  r.target = "/stop";
  return with_token(r);
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture_digest().size(), 64u) << "fixture child missing: " << FIXTURE;
    ASSERT_FALSE(has_child_processes());
    service_ = std::make_unique<Service>(options());
    // Bring the lazily made pieces into being before the baseline is taken.
    touch_every_worker(port());
    expect_serving();
    fds_ = open_descriptors();
    threads_ = thread_count();
    heap_ = heap_in_use();
  }

  void TearDown() override {
    service_.reset();
    if (has_child_processes()) {
      ADD_FAILURE() << "a child was left behind";
      end_all_children();
    }
  }

  virtual ServiceOptions options() { return {}; }

  unsigned short port() const { return service_->port(); }

  // Everyone else is still served, over both protocols.
  void expect_serving() {
    const auto one = http1_once(port(), with_token(Request{}));
    ASSERT_TRUE(one.ok()) << one.error().describe();
    EXPECT_EQ(one->status, 200u);
    EXPECT_EQ(one->body, "ok");
    const auto two = http2_once(port(), {with_token(Request{})});
    ASSERT_TRUE(two.ok()) << two.error().describe();
    EXPECT_EQ(two->at(0).status, 200u);
    EXPECT_EQ(two->at(0).body, "ok");
  }

  // Stops the child and checks that what the fault took has been given back.
  void expect_nothing_leaked() {
    const auto stopped = http1_once(port(), stop_request());
    ASSERT_TRUE(stopped.ok());
    EXPECT_TRUE(service_->captures().wait_idle());
    EXPECT_FALSE(has_child_processes());
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_; }))
        << open_descriptors() << " descriptors open, " << fds_ << " before";
    EXPECT_TRUE(eventually([&] { return thread_count() <= threads_; }))
        << thread_count() << " threads, " << threads_ << " before";
  }

  std::string start(const std::string& arg) {
    const auto reply = http1_once(port(), start_request(arg));
    EXPECT_TRUE(reply.ok()) << reply.error().describe();
    return reply.ok() ? reply->body : "(no reply)";
  }

  bool log_holds(const std::string& entry) {
    return tamber::test_support::log_holds(service_->log(), entry);
  }

  std::unique_ptr<Service> service_;
  std::size_t fds_ = 0;
  std::size_t threads_ = 0;
  std::size_t heap_ = 0;
};

// ---- Clients ------------------------------------------------------------------------------

struct HalfRequest {
  const char* name;
  std::string bytes;
  bool reset;  // vanish with a reset instead of an orderly close
};

class HalfRequestTest : public FaultTest, public ::testing::WithParamInterface<HalfRequest> {};

TEST_P(HalfRequestTest, ClientThatVanishesMidRequestHurtsNobody) {
  const std::string body = start_body(FIXTURE, "!err=never\\n");
  const std::size_t log_before = service_->log_entries().size();
  {
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int k = 0; k < 20; ++k) {
      tcp::socket& s = sockets.emplace_back(io);
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
      std::string bytes = GetParam().bytes;
      if (bytes == "@start-half-body")
        bytes = "POST /start HTTP/1.1\r\nx-tamber-helper-token: " + std::string(TEST_TOKEN) +
                "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body.substr(0, body.size() / 2);
      asio::write(s, asio::buffer(bytes));
    }
    expect_serving();  // while the halves are pending
    for (tcp::socket& s : sockets) {
      if (GetParam().reset)
        s.set_option(asio::socket_base::linger(true, 0));
      s.close();
    }
  }
  expect_serving();
  EXPECT_EQ(Probe::child_id(service_->slot()), std::nullopt) << "a half body started a child";
  EXPECT_EQ(service_->log_entries().size(), log_before);
  expect_nothing_leaked();
}

// The most heap in use over a couple of seconds, while the server works through a backlog.
std::size_t peak_heap_for_a_while() {
  std::size_t peak = 0;
  for (int k = 0; k < 40; ++k) {
    peak = std::max(peak, heap_in_use());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return peak;
}

// A POST /start head with the token, without END_STREAM: its body is still to come.
std::string h2_start_head() {
  const std::string block =
      hpack_request("POST", "/start", {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN}});
  return h2_frame(0x1, 0x4, 1, block);  // HEADERS, END_HEADERS
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HalfRequestTest,
    ::testing::Values(
        HalfRequest{"HalfARequestLine", "GET /pi", false},
        HalfRequest{"HalfAHead", "GET /ping HTTP/1.1\r\nx-tamber-helper-", false},
        HalfRequest{"HalfAStartBody", "@start-half-body", false},
        HalfRequest{"HalfAStartBodyThenReset", "@start-half-body", true},
        HalfRequest{"HalfAChunkedBody",
                    "POST /start HTTP/1.1\r\nx-tamber-helper-token: test-token-0123456789\r\n"
                    "transfer-encoding: chunked\r\n\r\n10\r\n{\"path\":",
                    false},
        HalfRequest{"HalfThePreface", std::string(H2_PREFACE.substr(0, 10)), false},
        HalfRequest{"HalfAnHttp2Frame", h2_client_start() + h2_start_head().substr(0, 20), false},
        HalfRequest{"Http2StartWithoutItsEnd",
                    h2_client_start() + h2_start_head() + h2_frame(0x0, 0, 1, "{\"pa"), true}),
    CaseName{});

// A start naming a file that takes minutes to hash, whose client goes while it is hashed:
// the hash must end with it, and give its turn back. (A client that only closes its
// connection cannot be told from one that half-closed it and waits for the reply, so it is
// served: request_arrival_test.cpp.)
struct AbandonedStart {
  const char* name;
  bool http2;
  enum class Leaving { reset, stream_reset } leaving;
};

class AbandonedStartTest : public FaultTest, public ::testing::WithParamInterface<AbandonedStart> {
 protected:
  ServiceOptions options() override {
    ServiceOptions o;
    o.hooks.turns = &turns_;
    return o;
  }

  supervisor::HashTurns turns_{1};
};

TEST_P(AbandonedStartTest, HashingEndsWithTheClient) {
  const AbandonedStart& c = GetParam();
  const fs::path huge =
      fs::path(::testing::TempDir()) / ("tamber-huge-" + std::to_string(::getpid()) + "-" + c.name);
  make_sparse_file(huge, std::uintmax_t{256} << 30);
  const std::string body = start_body(huge.string(), "x");
  const std::size_t log_before = service_->log_entries().size();
  std::string bytes;
  if (c.http2) {
    const std::string block = hpack_request("POST", "/start",
                                            {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN},
                                             {"content-type", "application/json"}});
    bytes = h2_client_start() + h2_frame(0x1, 0x4, 1, block) + h2_frame(0x0, 0x1, 1, body);
  } else {
    bytes = "POST /start HTTP/1.1\r\nhost: x\r\nx-tamber-helper-token: " + std::string(TEST_TOKEN) +
            "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body;
  }
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    asio::write(s, asio::buffer(bytes));
    ASSERT_TRUE(eventually([&] { return Probe::in_use(turns_) == 1; })) << "the hash never began";
    switch (c.leaving) {
      case AbandonedStart::Leaving::reset:
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
        break;
      case AbandonedStart::Leaving::stream_reset:
        // RST_STREAM with CANCEL; the connection itself stays open.
        asio::write(s, asio::buffer(h2_frame(0x3, 0, 1, std::string("\0\0\0\x8", 4))));
        break;
    }
    EXPECT_TRUE(eventually([&] { return Probe::in_use(turns_) == 0; })) << "still hashing";
  }
  std::error_code ignored;
  fs::remove(huge, ignored);
  expect_serving();
  EXPECT_EQ(Probe::child_id(service_->slot()), std::nullopt);
  EXPECT_EQ(service_->log_entries().size(), log_before);
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AbandonedStartTest,
    ::testing::Values(AbandonedStart{"Http1Reset", false, AbandonedStart::Leaving::reset},
                      AbandonedStart{"Http2Reset", true, AbandonedStart::Leaving::reset},
                      AbandonedStart{"Http2StreamReset", true,
                                     AbandonedStart::Leaving::stream_reset}),
    CaseName{});

enum class Protocol { http1, http2 };

// Thousands of requests for the logs, none of whose answers is read: pipelined on HTTP/1.1;
// on HTTP/2 each on a stream of its own, and as the client never opens its flow control
// window either, no reply can be sent in full.
std::string unread_requests(Protocol protocol) {
  std::string many;
  if (protocol == Protocol::http1) {
    const std::string one =
        "GET /logs HTTP/1.1\r\nx-tamber-helper-token: " + std::string(TEST_TOKEN) + "\r\n\r\n";
    for (int k = 0; k < 2000; ++k)
      many += one;
    return many;
  }
  const std::string block =
      hpack_request("GET", "/logs", {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN}});
  many = h2_client_start();
  for (std::uint32_t stream = 1; stream < 2 * 3000; stream += 2)
    many += h2_frame(0x1, 0x5, stream, block);  // HEADERS, END_STREAM | END_HEADERS
  return many;
}

// Sends what the kernel takes of `bytes` within a couple of seconds, reading nothing; returns
// how much that was.
std::size_t send_what_the_kernel_takes(tcp::socket& socket, const std::string& bytes) {
  socket.non_blocking(true);
  boost::system::error_code ec;
  std::size_t sent = 0;
  for (int round = 0; round < 400 && sent < bytes.size(); ++round) {
    sent += socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sent;
}

class ClientThatNeverReadsItsResponses : public FaultTest,
                                         public ::testing::WithParamInterface<Protocol> {};

TEST_P(ClientThatNeverReadsItsResponses, HoldsUpOnlyItself) {
  // Log entries of 10 kB each make every logs reply about a megabyte.
  std::string script = "!";
  for (std::size_t k = 0; k < supervisor::LogRing::CAPACITY; ++k)
    script += "fill=10000;err=\\n;";
  script += "sleep";
  ASSERT_EQ(start(script), "");
  ASSERT_TRUE(
      eventually([&] { return service_->log_entries().size() == supervisor::LogRing::CAPACITY; }));

  const std::string many = unread_requests(GetParam());
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    // The server stops reading once its answers back up.
    const std::size_t sent = send_what_the_kernel_takes(socket, many);

    expect_serving();
    // One connection's backlog costs the server about one reply, not one per request.
    const std::size_t heap_stuck = peak_heap_for_a_while();
    EXPECT_LT(heap_stuck, heap_ + (64u << 20))
        << "heap grew by " << ((heap_stuck - heap_) >> 20) << " MB while a client did not read ("
        << sent << " of " << many.size() << " request bytes taken)";

    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }
  expect_serving();
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientThatNeverReadsItsResponses,
                         ::testing::Values(Protocol::http1, Protocol::http2),
                         [](const ::testing::TestParamInfo<Protocol>& param_info) {
                           return param_info.param == Protocol::http1 ? "Http1" : "Http2";
                         });

// ---- Hostile HTTP/2 clients -----------------------------------------------------------------

constexpr std::uint8_t H2_HEADERS = 0x1;
constexpr std::uint8_t H2_END_STREAM = 0x1;
constexpr std::uint8_t H2_END_HEADERS = 0x4;

// A ping with the token; without END_STREAM the client's side of the stream stays open.
std::string h2_ping(std::uint32_t stream, std::uint8_t flags = H2_END_HEADERS | H2_END_STREAM) {
  return h2_frame(
      H2_HEADERS, flags, stream,
      hpack_request("GET", "/ping", {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN}}));
}

struct HoardCase {
  const char* name;
  std::string bytes;
};

// Requests whose heads the server would keep while their streams stay open.
std::vector<HoardCase> hoarding_clients() {
  // 12,000 one-byte references to a 4 kB field: 48 MB a head, were it stored.
  const std::string amplified =
      hpack_request("GET", "/ping", {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN}}) +
      hpack_indexed_literal({"x-big", std::string(4000, 'b')}) +
      std::string(12000, HPACK_FIRST_DYNAMIC);
  HoardCase hpack{"HpackReferences", h2_client_start()};
  for (std::uint32_t stream = 1; stream < 2 * 8; stream += 2)
    hpack.bytes += h2_frame(H2_HEADERS, H2_END_HEADERS, stream, amplified);
  HoardCase open{"OpenStreams", h2_client_start()};
  for (std::uint32_t stream = 1; stream < 2 * 20000; stream += 2)
    open.bytes += h2_ping(stream, H2_END_HEADERS);
  return {hpack, open};
}

class HoardingHttp2Client : public FaultTest, public ::testing::WithParamInterface<HoardCase> {};

TEST_P(HoardingHttp2Client, CostsTheServerBoundedMemory) {
  const std::string& many = GetParam().bytes;
  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    // Reading nothing: the streams stay open.
    const std::size_t sent = send_what_the_kernel_takes(socket, many);
    expect_serving();
    const std::size_t peak = peak_heap_for_a_while();
    EXPECT_LT(peak, heap_ + (16u << 20)) << "heap grew by " << ((peak - heap_) >> 20) << " MB ("
                                         << sent << " of " << many.size() << " bytes taken)";
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }
  expect_serving();
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(Cases, HoardingHttp2Client, ::testing::ValuesIn(hoarding_clients()),
                         CaseName{});

struct FloodCase {
  const char* name;
  std::string opening;
  std::function<std::string(std::uint32_t k)> repeat;
};

// Frames that do no work, as fast as the connection takes them; the flood is followed by a
// request and the client's GOAWAY, so a server that let it pass answers the request and closes.
std::vector<FloodCase> floods() {
  return {
      {"EmptyData", h2_ping(1, H2_END_HEADERS), [](std::uint32_t) { return h2_frame(0x0, 0, 1); }},
      {"Ping", "", [](std::uint32_t) { return h2_frame(0x6, 0, 0, std::string(8, 'p')); }},
      {"Settings", "", [](std::uint32_t) { return h2_frame(0x4, 0, 0); }},
      {"Priority", h2_ping(1, H2_END_HEADERS),
       [](std::uint32_t) { return h2_frame(0x2, 0, 1, std::string("\0\0\0\0\x0f", 5)); }},
      {"RapidReset", "",
       [](std::uint32_t k) {
         return h2_ping(2 * k + 1, H2_END_HEADERS) +
                h2_frame(0x3, 0, 2 * k + 1, std::string("\0\0\0\x08", 4));
       }},
      {"ServerProvokedReset", "",
       [](std::uint32_t k) {
         return h2_ping(2 * k + 1, H2_END_HEADERS) + h2_window_update(2 * k + 1, 0x7fffffff);
       }},
      {"Continuation",
       h2_frame(
           H2_HEADERS, 0, 1,
           hpack_request("GET", "/ping", {{std::string(control_api::TOKEN_HEADER), TEST_TOKEN}})),
       [](std::uint32_t) { return h2_frame(0x9, 0, 1); }},
  };
}

class FloodingHttp2Client : public FaultTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodingHttp2Client, IsCutOff) {
  constexpr std::uint32_t REPEATS = 30000;  // three times the server's allowance
  constexpr std::uint32_t LAST = 0x7ffffff1;
  std::string bytes = h2_client_start() + GetParam().opening;
  for (std::uint32_t k = 0; k < REPEATS; ++k)
    bytes += GetParam().repeat(k);
  bytes += h2_ping(LAST) + h2_frame(0x7, 0, 0, std::string(8, '\0'));  // GOAWAY, NO_ERROR

  {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    // Written on a thread of its own while this one reads what the flood provokes.
    std::thread writer([fd = socket.native_handle(), &bytes] {
      std::size_t sent = 0;
      while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
          return;  // the server has closed the connection
        sent += static_cast<std::size_t>(n);
      }
    });
    std::string received;
    std::array<char, 65536> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      received.append(buffer.data(), n);
      if (ec)
        break;  // closed, or reset with the flood unread
    }
    writer.join();
    const auto statuses = statuses_of(parse_frames(received).frames);
    EXPECT_EQ(statuses.count(LAST), 0u) << "the request after the flood was answered";
  }
  expect_serving();
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(Cases, FloodingHttp2Client, ::testing::ValuesIn(floods()), CaseName{});

TEST_F(FaultTest, ThousandsOfIdleConnectionsDoNotStopTheService) {
  // Both ends of every connection live in this process: raise the limit as far as allowed.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit old = limit;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t room = limit.rlim_cur > fds_ + 200 ? (limit.rlim_cur - fds_ - 200) / 2 : 0;
  const std::size_t count = std::min<std::size_t>(UNDER_TSAN ? 1000 : 3000, room);
  ASSERT_GT(count, 100u) << "descriptor limit too low to test";

  {
    asio::io_context io;
    std::vector<tcp::socket> idle;
    for (std::size_t k = 0; k < count; ++k) {
      tcp::socket& s = idle.emplace_back(io);
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
      if (k % 3 == 1)
        asio::write(s, asio::buffer(H2_PREFACE));  // an HTTP/2 connection that says nothing more
      if (k % 3 == 2)
        asio::write(s, asio::buffer(std::string("GET /ping HTTP/1.1\r\n")));
    }
    // Every one of them has been accepted and is being served.
    EXPECT_TRUE(eventually([&] { return open_descriptors() >= fds_ + 2 * count; }));
    expect_serving();
    EXPECT_EQ(start("!err=amid the idle\\n;sleep"), "");
    EXPECT_TRUE(log_holds("amid the idle"));

    for (tcp::socket& s : idle)
      s.close();
  }
  expect_nothing_leaked();
  ::setrlimit(RLIMIT_NOFILE, &old);
}

// ---- Children -------------------------------------------------------------------------------

// A well-behaved client's ping while clients without the token send header blocks of HPACK
// references to a 4 KB entry, reconnecting whenever they are cut off. The figures are
// reported, not asserted (a shared machine moves them); what is asserted is that every ping
// is answered.
struct PingTimes {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

PingTimes time_pings(unsigned short port, int count) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  const std::string ping = std::string("GET /ping HTTP/1.1\r\nHost: x\r\nx-tamber-helper-token: ") +
                           TEST_TOKEN + "\r\n\r\n";
  std::vector<double> ms;
  for (int k = 0; k < count; ++k) {
    const auto sent = std::chrono::steady_clock::now();
    asio::write(s, asio::buffer(ping));
    std::string got;
    while (got.find("\r\n\r\nok") == std::string::npos) {
      char buffer[512];
      const std::size_t n = s.read_some(asio::buffer(buffer));
      got.append(buffer, n);
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

TEST_F(FaultTest, HpackFloodWithoutATokenLeavesOthersServed) {
  constexpr int FLOODERS = 15;
  const int pings = UNDER_TSAN ? 100 : 500;
  const PingTimes idle = time_pings(port(), pings);

  // After a start whose first request puts a 4,000-byte field into the server's table,
  // HEADERS frames of 16 KB that are references to it: 64 MB of fields each, if decoded.
  const std::string opening =
      h2_client_start() + h2_frame(0x1, 0x5, 1,
                                   hpack_request("GET", "/ping", {}) +
                                       hpack_indexed_literal({"x-big", std::string(4000, 'b')}));
  const std::string references(16000, HPACK_FIRST_DYNAMIC);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> blocks{0};
  std::vector<std::thread> flooders;
  for (int f = 0; f < FLOODERS; ++f) {
    flooders.emplace_back([&] {
      while (!stop) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()), ec);
        if (ec)
          continue;
        ++connections;
        asio::write(s, asio::buffer(opening), ec);
        for (std::uint32_t id = 3; !ec && !stop; id += 2) {
          const std::string frame =
              h2_frame(0x1, 0x5, id, hpack_request("GET", "/ping", {}) + references);
          asio::write(s, asio::buffer(frame), ec);
          ++blocks;
          // Whatever the server sent is taken and dropped, so that it never waits on us.
          char sink[65536];
          while (!ec && ::recv(s.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        }
      }
    });
  }
  // Under way before the pings are timed.
  EXPECT_TRUE(eventually([&] { return blocks.load() > 100; }));
  const PingTimes flooded = time_pings(port(), pings);
  stop = true;
  for (std::thread& t : flooders)
    t.join();

  std::printf(
      "ping over HTTP/1.1, ms: idle p50 %.3f p99 %.3f max %.3f; beside %d connections of HPACK "
      "references without a token: p50 %.3f p99 %.3f max %.3f (p99 %+.3f); flood: %llu "
      "connections, %llu header blocks of 16 KB\n",
      idle.p50, idle.p99, idle.max, FLOODERS, flooded.p50, flooded.p99, flooded.max,
      flooded.p99 - idle.p99, static_cast<unsigned long long>(connections.load()),
      static_cast<unsigned long long>(blocks.load()));
  RecordProperty("idle_p99_ms", std::to_string(idle.p99));
  RecordProperty("flooded_p99_ms", std::to_string(flooded.p99));
  expect_serving();
}

TEST_F(FaultTest, ChildThatClosesItsStandardErrorEarly) {
  ASSERT_EQ(start("!err=before the close\\n;closeerr;sleep"), "");
  EXPECT_TRUE(log_holds("before the close"));
  // Its capture has ended although the child still runs.
  EXPECT_TRUE(service_->captures().wait_idle());
  EXPECT_TRUE(Probe::child_id(service_->slot()).has_value());
  expect_serving();
  // The next child is captured as usual.
  ASSERT_EQ(start("!err=next child\\n;sleep"), "");
  EXPECT_TRUE(log_holds("next child"));
  EXPECT_TRUE(log_holds("before the close"));
  expect_nothing_leaked();
}

TEST_F(FaultTest, ChildThatExitsByItselfBetweenTwoStarts) {
  ASSERT_EQ(start("!pid;err=first\\n;exit=0"), "");
  ASSERT_TRUE(log_holds("first"));
  ASSERT_TRUE(service_->captures().wait_idle());  // the child has gone: its pipe ended
  ASSERT_EQ(start("!err=second\\n;sleep"), "");
  EXPECT_TRUE(log_holds("second"));
  EXPECT_TRUE(log_holds("first"));
  const std::vector<std::string> entries = service_->log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().rfind("pid ", 0), 0u);
  EXPECT_FALSE(process_exists(std::stoll(entries.front().substr(4))));
  expect_serving();
  expect_nothing_leaked();
}

struct HelperCase {
  const char* name;
  std::string script;
};

class ChildWithHelperTest : public FaultTest, public ::testing::WithParamInterface<HelperCase> {};

// Each start stops the child before it, and with it the helper that child started: no
// capture thread, pipe end or helper is left over from one round to the next.
TEST_P(ChildWithHelperTest, RoundAfterRoundLeavesNothingBehind) {
  for (int round = 0; round < 21; ++round) {
    SCOPED_TRACE(round);
    const std::string marker = "round " + std::to_string(round);
    ASSERT_EQ(start("!spawn=err=" + marker + "\\n,sleep;" + GetParam().script), "");
    ASSERT_TRUE(log_holds(marker));
  }
  expect_serving();
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildWithHelperTest,
                         ::testing::Values(HelperCase{"ChildExits", "exit=0"},
                                           HelperCase{"ChildRuns", "sleep"}),
                         CaseName{});

TEST_F(FaultTest, ChildThatWritesAFiftyMegabyteLine) {
  constexpr std::size_t SIZE = 50u << 20;
  ASSERT_EQ(start("!fill=" + std::to_string(SIZE) + ";err=\\n;err=after it\\n;sleep"), "");
  ASSERT_TRUE(log_holds("after it"));
  {
    // Scoped: the copies of the log held here must be gone before the memory is measured.
    // The line is stored in entries of the longest size allowed; the log holds the end of it.
    const std::vector<std::string> entries = service_->log_entries();
    ASSERT_EQ(entries.size(), tamber::supervisor::LogRing::CAPACITY);
    EXPECT_EQ(entries.back(), "after it");
    const std::size_t first = SIZE - (entries.size() - 1) * tamber::supervisor::MAX_ENTRY_TEXT;
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      ASSERT_EQ(entries[i].size(), tamber::supervisor::MAX_ENTRY_TEXT) << i;
      EXPECT_EQ(entries[i].find_first_not_of("0123456789"), std::string::npos) << i;
      // Every digit in its place: the entries are the line's bytes in order, nothing lost.
      const std::size_t offset = first + i * tamber::supervisor::MAX_ENTRY_TEXT;
      EXPECT_EQ(entries[i][0], static_cast<char>('0' + offset % 10)) << i;
      EXPECT_EQ(entries[i].back(), static_cast<char>('0' + (offset + entries[i].size() - 1) % 10))
          << i;
    }
    expect_serving();

    // Both protocols carry the whole log.
    Request logs = with_token(Request{});
    logs.target = "/logs";
    const auto one = http1_once(port(), logs);
    ASSERT_TRUE(one.ok()) << one.error().describe();
    // 99 entries with their LF and the blank line after each, then "after it" LF.
    EXPECT_EQ(one->body.size(),
              (entries.size() - 1) * (tamber::supervisor::MAX_ENTRY_TEXT + 2) + 9);
    const auto two = http2_once(port(), {logs});
    ASSERT_TRUE(two.ok()) << two.error().describe();
    EXPECT_EQ(two->at(0).body, one->body);
  }

  // Once a ring's worth of newer lines has pushed it out of the log, its memory is given back.
  ASSERT_EQ(start("!flood=" + std::to_string(supervisor::LogRing::CAPACITY) + ";sleep"), "");
  ASSERT_TRUE(eventually([&] {
    const auto e = service_->log_entries();
    return e.size() == supervisor::LogRing::CAPACITY && e.front().rfind("flood ", 0) == 0;
  }));
  EXPECT_TRUE(eventually([&] { return heap_in_use() < heap_ + (16u << 20); }))
      << heap_in_use() << " heap bytes in use, " << heap_ << " before";
  expect_nothing_leaked();
}

// On both forms of launch: the file itself (under its lease) and the sealed copy.
class RemovedProgramTest : public FaultTest,
                           public ::testing::WithParamInterface<platform::LaunchFrom> {
 protected:
  ServiceOptions options() override {
    copy_ = fs::temp_directory_path() / ("tamber-removed-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(static_cast<int>(GetParam())));
    fs::copy_file(FIXTURE, copy_, fs::copy_options::overwrite_existing);
    ServiceOptions o;
    o.hooks.before_launch = [path = copy_] { fs::remove(path); };
    o.hooks.launch_from = GetParam();
    return o;
  }
  void TearDown() override {
    FaultTest::TearDown();
    std::error_code ignored;
    fs::remove(copy_, ignored);
  }
  fs::path copy_;
};

TEST_P(RemovedProgramTest, ExecutableRemovedBetweenHashingAndLaunch) {
  // What runs is the content that was hashed, so removing the file changes nothing.
  const auto reply = http1_once(port(), start_request("!identity;sleep", copy_.string()));
  ASSERT_TRUE(reply.ok()) << reply.error().describe();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "");
  EXPECT_FALSE(fs::exists(copy_));
  EXPECT_TRUE(log_holds("fixture child"));
  expect_serving();
  expect_nothing_leaked();
}

INSTANTIATE_TEST_SUITE_P(Paths, RemovedProgramTest,
                         ::testing::Values(platform::LaunchFrom::own_file,
                                           platform::LaunchFrom::sealed_copy),
                         [](const ::testing::TestParamInfo<platform::LaunchFrom>& param_info) {
                           return param_info.param == platform::LaunchFrom::own_file ? "OwnFile"
                                                                                     : "SealedCopy";
                         });

}  // namespace
}  // namespace tamber::test_support
