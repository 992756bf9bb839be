// Faults from clients and children against the real server and supervisor: each must leave
// the service serving everyone else, lose no log line it should keep, and leak nothing.
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace tamber::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string EMPTY_SETTINGS("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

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
    return eventually([&] {
      for (const std::string& e : service_->log_entries()) {
        if (e == entry)
          return true;
      }
      return false;
    });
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
  EXPECT_EQ(service_->slot().child_id(), std::nullopt) << "a half body started a child";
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

std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  return f + payload;
}

// A POST /start head in HPACK with literal fields, the token included.
std::string h2_start_head() {
  std::string block;
  auto field = [&](const std::string& n, const std::string& v) {
    block += '\0';
    block += static_cast<char>(n.size());
    block += n;
    block += static_cast<char>(v.size());
    block += v;
  };
  field(":method", "POST");
  field(":scheme", "http");
  field(":authority", "127.0.0.1");
  field(":path", "/start");
  field("x-tamber-helper-token", TEST_TOKEN);
  return h2_frame(0x1, 0x4, 1, block);  // HEADERS, END_HEADERS, no END_STREAM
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
        HalfRequest{"HalfThePreface", PREFACE.substr(0, 10), false},
        HalfRequest{"HalfAnHttp2Frame", PREFACE + EMPTY_SETTINGS + h2_start_head().substr(0, 20),
                    false},
        HalfRequest{"Http2StartWithoutItsEnd",
                    PREFACE + EMPTY_SETTINGS + h2_start_head() + h2_frame(0x0, 0, 1, "{\"pa"),
                    true}),
    [](const ::testing::TestParamInfo<HalfRequest>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(FaultTest, ClientThatNeverReadsItsResponsesHoldsUpOnlyItself) {
  // Log entries of 10 kB each make every logs reply about a megabyte.
  std::string script = "!";
  for (int k = 0; k < 100; ++k)
    script += "fill=10000;err=\\n;";
  script += "sleep";
  ASSERT_EQ(start(script), "");
  ASSERT_TRUE(eventually([&] { return service_->log_entries().size() == 100; }));

  {
    asio::io_context io;
    // HTTP/1.1: thousands of pipelined requests, none of whose answers is read.
    tcp::socket h1(io);
    h1.open(tcp::v4());
    h1.set_option(asio::socket_base::receive_buffer_size(4096));
    h1.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    const std::string one =
        "GET /logs HTTP/1.1\r\nx-tamber-helper-token: " + std::string(TEST_TOKEN) + "\r\n\r\n";
    std::string many;
    for (int k = 0; k < 2000; ++k)
      many += one;
    h1.non_blocking(true);
    boost::system::error_code ec;
    std::size_t sent = 0;
    // Send what the kernel takes; the server stops reading once its answers back up.
    for (int round = 0; round < 200 && sent < many.size(); ++round) {
      sent += h1.write_some(asio::buffer(many.data() + sent, many.size() - sent), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    expect_serving();
    // One connection's backlog costs the server about one reply, not one per request.
    const std::size_t heap_stuck = peak_heap_for_a_while();
    EXPECT_LT(heap_stuck, heap_ + (64u << 20)) << "heap grew while a client did not read";

    h1.set_option(asio::socket_base::linger(true, 0));
    h1.close();
  }
  expect_serving();
  expect_nothing_leaked();
}

TEST_F(FaultTest, Http2ClientThatNeverReadsItsResponsesHoldsUpOnlyItself) {
  std::string script = "!";
  for (int k = 0; k < 100; ++k)
    script += "fill=10000;err=\\n;";
  script += "sleep";
  ASSERT_EQ(start(script), "");
  ASSERT_TRUE(eventually([&] { return service_->log_entries().size() == 100; }));

  // Thousands of streams asking for the logs; the client neither reads nor opens its flow
  // control window, so no reply can be sent in full.
  std::string block;
  auto field = [&](const std::string& n, const std::string& v) {
    block += '\0';
    block += static_cast<char>(n.size());
    block += n;
    block += static_cast<char>(v.size());
    block += v;
  };
  field(":method", "GET");
  field(":scheme", "http");
  field(":authority", "127.0.0.1");
  field(":path", "/logs");
  field("x-tamber-helper-token", TEST_TOKEN);
  std::string many = PREFACE + EMPTY_SETTINGS;
  for (std::uint32_t stream = 1; stream < 2 * 3000; stream += 2)
    many += h2_frame(0x1, 0x5, stream, block);  // HEADERS, END_STREAM | END_HEADERS

  {
    asio::io_context io;
    tcp::socket h2(io);
    h2.open(tcp::v4());
    h2.set_option(asio::socket_base::receive_buffer_size(4096));
    h2.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port()));
    h2.non_blocking(true);
    boost::system::error_code ec;
    std::size_t sent = 0;
    for (int round = 0; round < 400 && sent < many.size(); ++round) {
      sent += h2.write_some(asio::buffer(many.data() + sent, many.size() - sent), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    expect_serving();
    const std::size_t heap_stuck = peak_heap_for_a_while();
    EXPECT_LT(heap_stuck, heap_ + (64u << 20))
        << "heap grew by " << ((heap_stuck - heap_) >> 20) << " MB while a client did not read ("
        << sent << " of " << many.size() << " request bytes taken)";

    h2.set_option(asio::socket_base::linger(true, 0));
    h2.close();
  }
  expect_serving();
  expect_nothing_leaked();
}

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
        asio::write(s, asio::buffer(PREFACE));  // an HTTP/2 connection that says nothing more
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

TEST_F(FaultTest, ChildThatClosesItsStandardErrorEarly) {
  ASSERT_EQ(start("!err=before the close\\n;closeerr;sleep"), "");
  EXPECT_TRUE(log_holds("before the close"));
  // Its capture has ended although the child still runs.
  EXPECT_TRUE(service_->captures().wait_idle());
  EXPECT_TRUE(service_->slot().child_id().has_value());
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

TEST_F(FaultTest, ChildThatWritesAFiftyMegabyteLine) {
  constexpr std::size_t SIZE = 50u << 20;
  ASSERT_EQ(start("!fill=" + std::to_string(SIZE) + ";err=\\n;err=after it\\n;sleep"), "");
  ASSERT_TRUE(log_holds("after it"));
  {
    // Scoped: the copies of the line held here must be gone before the memory is measured.
    const std::vector<std::string> entries = service_->log_entries();
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[0].size(), SIZE);
    EXPECT_EQ(entries[0].find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(entries[0].substr(0, 12), "012345678901");
    expect_serving();

    // Both protocols carry the whole log.
    Request logs = with_token(Request{});
    logs.target = "/logs";
    const auto one = http1_once(port(), logs);
    ASSERT_TRUE(one.ok()) << one.error().describe();
    EXPECT_EQ(one->body.size(), SIZE + 1 + 1 + 9);  // line LF, LF, "after it" LF
    const auto two = http2_once(port(), {logs});
    ASSERT_TRUE(two.ok()) << two.error().describe();
    EXPECT_EQ(two->at(0).body, one->body);
  }

  // Once a hundred newer lines have pushed it out of the log, its memory is given back.
  ASSERT_EQ(start("!flood=100;sleep"), "");
  ASSERT_TRUE(eventually([&] {
    const auto e = service_->log_entries();
    return e.size() == 100 && e.front().rfind("flood ", 0) == 0;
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
}  // namespace tamber::testing
