// Load against the real server on loopback: a few hundred concurrent clients over HTTP/1.1 and
// HTTP/2 mix every kind of request (pings, logs, wrong and missing tokens, refused methods and
// bodies, start bodies of several megabytes, starts and stops of the fixture child from many
// clients at once) while the child writes to its standard error without pause. Every
// well-formed request must get its exact answer, malformed ones their refusal, and afterwards
// no child may be left, the log must hold whole lines only, and the descriptors, threads and
// memory of the process must come back to where they were.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/control_api/start_body.hpp"
#include "support/harness.hpp"
#include "support/http2_frames.hpp"
#include "support/probes.hpp"

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

// Makes an awaited operation return its error code in a tuple instead of throwing. The
// malformed-request clients need this, as the server closing the connection is how their reads are
// meant to end.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";

// Sizes: bounded so that the whole test stays well within a CI run on two cores.
const std::size_t CLIENTS = UNDER_TSAN ? 60 : 300;
// With 300 clients this makes 2400 requests, plus one big start from each of the first six
// clients.
const std::size_t REQUESTS_PER_CLIENT = 8;
const std::size_t BIG_BODY_CLIENTS = UNDER_TSAN ? 2 : 6;
constexpr std::size_t BIG_BODY_BYTES = 4 << 20;
// Both threads run one io_context, so a client may resume on either of them; whatever clients
// share has to allow for that.
const std::size_t CLIENT_THREADS = 2;
const std::string FLOOD = "!flood=0";

// A failure message from `check` prints the kind as its number here, ping being 0 and big_start
// 10. big_start is not in MIX; only `plan_for` hands it out.
enum class Kind {
  ping,
  logs,
  wrong_token,
  no_token,
  bad_header_byte,
  wrong_method,
  bad_body,
  mismatch,
  start,
  stop,
  big_start,
};

// How often each kind is drawn for a client's requests.
constexpr Kind MIX[] = {Kind::ping,         Kind::ping,     Kind::ping,
                        Kind::logs,         Kind::logs,     Kind::wrong_token,
                        Kind::wrong_token,  Kind::no_token, Kind::bad_header_byte,
                        Kind::wrong_method, Kind::bad_body, Kind::mismatch,
                        Kind::start,        Kind::start,    Kind::stop,
                        Kind::stop};

// A flood line, whole: "flood <pid> <seq> abcdefghijklmnopqrstuvwxyz".
bool is_whole_flood_line(const std::string& line) {
  constexpr std::string_view TAIL = " abcdefghijklmnopqrstuvwxyz";
  // The tail is 27 characters, so a line must be longer than 33. That keeps the length computed
  // for `middle` from wrapping below zero when the head and tail would overlap.
  if (line.rfind("flood ", 0) != 0 || line.size() <= 6 + TAIL.size() ||
      line.compare(line.size() - TAIL.size(), TAIL.size(), TAIL) != 0)
    return false;
  // With pid 12 and sequence 7 the line has 37 characters and the middle is "12 7": the space is
  // at 2, and both sides must be digits.
  const std::string middle = line.substr(6, line.size() - 6 - TAIL.size());
  const std::size_t space = middle.find(' ');
  const auto digits = [](std::string_view s) {
    // The empty text is refused separately, because find_first_not_of returns npos for it as well.
    // A second space in the middle fails here too, being no digit.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return space != std::string::npos && digits(std::string_view(middle).substr(0, space)) &&
         digits(std::string_view(middle).substr(space + 1));
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fixture_digest().size(), 64u) << "fixture child missing: " << FIXTURE;
    ASSERT_FALSE(has_child_processes());
    other_file_ = fs::temp_directory_path() / ("tamber-stress-other-" + std::to_string(::getpid()));
    std::ofstream(other_file_) << "not the fixture child\n";
    mismatch_reply_ = supervisor::mismatch_message(
        *supervisor::file_sha256_ForTesting(other_file_.string()), fixture_digest());
    bad_body_ = "{\"path\":\"p\",\n\"arg\":[";
    bad_body_reply_ = "Request body deserialize error: " +
                      control_api::decode_start_params(bad_body_).error().message();
    big_body_ = "{\"padding\":\"" + std::string(BIG_BODY_BYTES, 'x') + "\",\"path\":\"" + FIXTURE +
                "\",\"arg\":\"" + FLOOD + "\"}";
  }

  void TearDown() override {
    // gtest runs TearDown even when SetUp failed early, so the file may not exist; the error code
    // form keeps remove from throwing.
    std::error_code ignored;
    fs::remove(other_file_, ignored);
    if (has_child_processes()) {
      ADD_FAILURE() << "a child was left behind";
      end_all_children();
    }
  }

  // Changes no member, so clients on both threads may call it at once. A default Request serves as
  // the ping: that case adds only the token, and `check` expects "ok" for it.
  Request request_for(Kind kind) const {
    Request r;
    switch (kind) {
      case Kind::ping:
        return with_token(r);
      case Kind::logs:
        r.target = "/logs";
        return with_token(r);
      case Kind::wrong_token: {
        std::string token = TEST_TOKEN;
        token.back() ^= 1;  // the same length, the last byte differs
        return with_token(r, token);
      }
      case Kind::no_token:
        r.target = "/logs";
        return r;
      case Kind::bad_header_byte:
        // The right token followed by a byte outside ASCII. `check` expects 400 for it, where a
        // wrong token gets 401.
        return with_token(r, std::string(TEST_TOKEN) + "\x80");
      case Kind::wrong_method:
        r.method = "DELETE";
        r.target = "/logs";
        return with_token(r);
      case Kind::bad_body:
        r.method = "POST";
        r.target = "/start";
        r.body = bad_body_;
        return with_token(r);
      case Kind::mismatch:
        r.method = "POST";
        r.target = "/start";
        r.body = start_body(other_file_.string(), "x");
        return with_token(r);
      case Kind::start:
        r.method = "POST";
        r.target = "/start";
        r.headers.push_back({"content-type", "application/json"});
        r.body = start_body(FIXTURE, FLOOD);
        return with_token(r);
      case Kind::stop:
        r.method = "POST";
        r.target = "/stop";
        return with_token(r);
      case Kind::big_start:
        r.method = "POST";
        r.target = "/start";
        r.body = big_body_;
        return with_token(r);
    }
    return r;
  }

  // What is wrong with `reply` as the answer to a request of `kind`; empty when nothing.
  std::string check(Kind kind, const Reply& reply) const {
    unsigned status = 200;
    std::string type = TEXT_PLAIN_UTF8;
    std::string body;
    switch (kind) {
      case Kind::ping:
        body = "ok";
        break;
      case Kind::logs:
        if (reply.status != 200 || reply.content_type != "text/plain")
          return "logs: status " + std::to_string(reply.status);
        // An empty log passes, as no child may have written yet. A line cut short or mixed with
        // another does not.
        for (const std::string& line : split_log(reply.body)) {
          if (!is_whole_flood_line(line))
            return "logs: not a whole line: " + line.substr(0, 80);
        }
        return {};
      case Kind::wrong_token:
      case Kind::no_token:
        status = 401;
        body = "Unauthorized";
        break;
      case Kind::bad_header_byte:
        status = 400;
        body = "Invalid request header \"x-tamber-helper-token\"";
        break;
      case Kind::wrong_method:
        status = 405;
        body = "HTTP method not allowed";
        break;
      case Kind::bad_body:
        status = 400;
        body = bad_body_reply_;
        break;
      case Kind::mismatch:
        // The status stays 200: a refused start is told by its body alone.
        body = mismatch_reply_;
        break;
      case Kind::start:
      case Kind::stop:
      case Kind::big_start:
        break;
    }
    if (reply.status != status || reply.content_type != type || reply.body != body)
      return "kind " + std::to_string(static_cast<int>(kind)) + ": got " +
             std::to_string(reply.status) + " \"" + reply.body.substr(0, 200) + "\"";
    // The body equals the expected text by now, but some of those texts are computed by service
    // code, so they are searched for the token too.
    if (reply.body.find(TEST_TOKEN) != std::string::npos)
      return "the token shows in a reply";
    return {};
  }

  // The plan depends on the client's number alone, so every run sends the same requests, whatever
  // the timing. Client 0 starts at x = 1; the first step gives 1103527590, whose upper half is
  // 16838, and 16838 % 16 = 6 picks wrong_token.
  std::vector<Kind> plan_for(std::size_t client) const {
    std::vector<Kind> plan;
    if (client < BIG_BODY_CLIENTS)
      plan.push_back(Kind::big_start);
    // Unsigned arithmetic wraps by definition. The multiplier puts neighbouring clients far apart
    // in the sequence.
    std::uint32_t x = static_cast<std::uint32_t>(client) * 2654435761u + 1;
    for (std::size_t k = 0; k < REQUESTS_PER_CLIENT; ++k) {
      x = x * 1103515245u + 12345u;
      // The upper bits are used because the low bits of such a generator repeat after a few steps.
      plan.push_back(MIX[(x >> 16) % std::size(MIX)]);
    }
    return plan;
  }

  void fail(std::string what) {
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(std::move(what));
  }

  // Sends its plan over one connection, each request after the reply to the one before. A wrong
  // answer is recorded and the client goes on; a failed exchange ends it, as the connection can no
  // longer be relied on.
  asio::awaitable<void> http1_client(unsigned short port, std::size_t id) {
    auto socket = co_await connect_to(port);
    if (!socket) {
      fail("client " + std::to_string(id) + ": " + socket.error().describe());
      co_return;
    }
    Http1Connection connection(std::move(socket).value());
    for (Kind kind : plan_for(id)) {
      auto reply = co_await connection.send(request_for(kind));
      if (!reply) {
        fail("client " + std::to_string(id) + ": " + reply.error().describe());
        co_return;
      }
      if (std::string problem = check(kind, *reply); !problem.empty())
        fail("HTTP/1.1 client " + std::to_string(id) + ": " + problem);
      ++answered_;
    }
    co_await malformed_http1(port, id);
  }

  // Hands the whole plan to one exchange on a single connection, so replies are judged only once
  // all are in. Reply k is checked as the answer to request k, so the exchange must return them in
  // request order.
  asio::awaitable<void> http2_client(unsigned short port, std::size_t id) {
    auto socket = co_await connect_to(port);
    if (!socket) {
      fail("client " + std::to_string(id) + ": " + socket.error().describe());
      co_return;
    }
    const std::vector<Kind> plan = plan_for(id);
    std::vector<Request> requests;
    for (Kind kind : plan)
      requests.push_back(request_for(kind));
    auto replies = co_await http2_exchange(std::move(socket).value(), std::move(requests));
    if (!replies) {
      fail("HTTP/2 client " + std::to_string(id) + ": " + replies.error().describe());
      co_return;
    }
    for (std::size_t k = 0; k < plan.size(); ++k) {
      if (std::string problem = check(plan[k], (*replies)[k]); !problem.empty())
        fail("HTTP/2 client " + std::to_string(id) + ": " + problem);
      ++answered_;
    }
    co_await malformed_http2(port, id);
  }

  // A request the HTTP layer cannot parse: answered 400, and the connection is closed.
  asio::awaitable<void> malformed_http1(unsigned short port, std::size_t id) {
    auto socket = co_await connect_to(port);
    if (!socket)
      co_return;
    // The second line has no colon, so it cannot be read as a header field.
    const std::string bytes = "GET /ping HTTP/1.1\r\nthis is no header\r\n\r\n";
    co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    std::string received;
    // Reads until the connection ends, so this completes only when the server closes it. The error
    // that ends the read is expected and ignored; the bytes received before it decide.
    co_await asio::async_read(*socket, asio::dynamic_buffer(received), use_tuple);
    if (received.rfind("HTTP/1.1 400", 0) != 0)
      fail("malformed HTTP/1.1 request " + std::to_string(id) + ": " + received.substr(0, 40));
  }

  // A HEADERS frame on stream 0 is a connection error: the server says GOAWAY and closes.
  asio::awaitable<void> malformed_http2(unsigned short port, std::size_t id) {
    auto socket = co_await connect_to(port);
    if (!socket)
      co_return;
    // Type 1 is HEADERS, and flags 5 are END_STREAM (1) and END_HEADERS (4). The frame is complete
    // in itself, which leaves stream 0 as its error.
    const std::string bytes = h2_client_start() + h2_frame(0x1, 0x5, 0, "\x82");
    co_await asio::async_write(*socket, asio::buffer(bytes), use_tuple);
    std::string received;
    co_await asio::async_read(*socket, asio::dynamic_buffer(received), use_tuple);
    const bool goaway = goaway_code(parse_frames(received).frames).has_value();
    if (!goaway)
      fail("malformed HTTP/2 connection " + std::to_string(id) + " got no GOAWAY");
  }

  // Runs `clients` clients at once on a few threads of their own.
  void run_clients(unsigned short port, std::size_t clients) {
    asio::io_context io;
    for (std::size_t id = 0; id < clients; ++id) {
      // Even clients speak HTTP/1.1 and odd ones HTTP/2. All are spawned before any thread calls
      // run(), which would return at once on a context without work.
      asio::co_spawn(io, id % 2 == 0 ? http1_client(port, id) : http2_client(port, id),
                     [this, id](std::exception_ptr e) {
                       // The handler receives whatever escaped the coroutine; without this check
                       // such a client would end unnoticed.
                       if (e)
                         fail("client " + std::to_string(id) + " threw");
                     });
    }
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < CLIENT_THREADS; ++t)
      threads.emplace_back([&io] { io.run(); });
    // run() returns once the last client has finished, so after the joins the caller can read
    // `failures_` without the lock.
    for (auto& t : threads)
      t.join();
  }

  fs::path other_file_;
  std::string mismatch_reply_;
  std::string bad_body_;
  std::string bad_body_reply_;
  std::string big_body_;
  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
  // Counts replies received, right or wrong; the malformed exchanges are not included.
  std::atomic<std::size_t> answered_{0};
};

TEST_F(StressTest, ManyClientsOverBothProtocolsGetTheirAnswersAndLeaveNothingBehind) {
  Service service;

  // A first round brings every lazily made piece (worker threads' caches, the log's storage,
  // the first child) into being, so that the baseline below is the steady state.
  run_clients(service.port(), 4);
  touch_every_worker(service.port());
  // A baseline taken after a failed first round would say nothing, so the test ends here.
  ASSERT_TRUE(failures_.empty()) << failures_.front();
  // The stop ends the child of the first round, and waiting for the captures lets its output be
  // read to the end. Otherwise the child's descriptors and buffers would be counted in the
  // baseline.
  ASSERT_EQ(http1_once(service.port(), request_for(Kind::stop))->status, 200u);
  ASSERT_TRUE(service.captures().wait_idle());
  const std::size_t fds_before = open_descriptors();
  const std::size_t threads_before = thread_count();
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();

  answered_ = 0;
  run_clients(service.port(), CLIENTS);
  // Prints the first 20 failures only; the total follows below.
  for (std::size_t k = 0; k < failures_.size() && k < 20; ++k)
    ADD_FAILURE() << failures_[k];
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " failures";
  // 300 clients with 8 requests each must bring at least 2400 replies. The first round's were
  // cleared above so that they cannot fill a gap.
  EXPECT_GT(answered_.load(), CLIENTS * REQUESTS_PER_CLIENT - 1);

  // The last stop ends the only child.
  const auto stopped = http1_once(service.port(), request_for(Kind::stop));
  ASSERT_TRUE(stopped.ok()) << stopped.error().describe();
  EXPECT_EQ(stopped->status, 200u);
  // The service's own record of a child must be empty; has_child_processes below asks about the
  // process itself, so a child that was forgotten but still exists is found as well.
  EXPECT_EQ(Probe::child_id(service.slot()), std::nullopt);
  ASSERT_TRUE(service.captures().wait_idle());
  EXPECT_FALSE(has_child_processes());
  std::set<std::string> pids;
  const std::vector<std::string> entries = service.log_entries();
  EXPECT_FALSE(entries.empty()) << "the children's lines never reached the log";
  for (const std::string& line : entries) {
    EXPECT_TRUE(is_whole_flood_line(line)) << line.substr(0, 80);
    // The pid runs from index 6 to the next space: in "flood 1234 7 ..." the space is at 10, which
    // gives four characters. The set keeps each child once, so earlier children are checked as
    // well as the last.
    pids.insert(line.substr(6, line.find(' ', 6) - 6));
  }
  for (const std::string& pid : pids)
    EXPECT_FALSE(process_exists(std::stoll(pid))) << "child " << pid << " still runs";

  // What the load took is given back once its connections have closed.
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= fds_before; }))
      << open_descriptors() << " descriptors open, " << fds_before << " before";
  // Server threads and connections wind down after the clients have their answers, so these
  // figures are polled rather than read once.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
  // 16 MiB is less than the 24 MiB that the six big bodies of a full run take together, so keeping
  // them all would exceed it.
  constexpr std::size_t HEAP_SLACK = 16 << 20;
  EXPECT_TRUE(eventually([&] { return heap_in_use() <= heap_before + HEAP_SLACK; }))
      << heap_in_use() << " heap bytes in use, " << heap_before << " before";
  constexpr std::size_t RESIDENT_SLACK = 96 << 20;
  // Sanitizer allocators hold on to freed memory, so resident size says little under them. The
  // wider 96 MiB allows for pages an ordinary allocator keeps after a free.
  if (!SANITIZER_ALLOCATOR) {
    EXPECT_TRUE(eventually([&] { return resident_bytes() <= resident_before + RESIDENT_SLACK; }))
        << resident_bytes() << " bytes resident, " << resident_before << " before";
  }
}

}  // namespace
}  // namespace tamber::test_support
