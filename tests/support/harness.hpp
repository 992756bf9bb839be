// What the stress, fault and security tests share: the real server on a loopback port with a
// supervisor that allows the fixture child, clients for HTTP/1.1 and HTTP/2 written on
// Boost.Asio, Beast and nghttp2, and measures of this process (descriptors, threads, memory)
// to show that what load and faults took is given back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"
#include "support/children.hpp"
#include "support/test_server.hpp"

namespace tamber::test_support {

// True in the ThreadSanitizer build, where everything runs several times slower.
constexpr bool UNDER_TSAN =
#if defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

// True when the sanitizers' allocator stands in for malloc: resident memory then says little
// (quarantine, shadow memory), and heap_in_use() is the measure.
extern const bool SANITIZER_ALLOCATOR;

// ---- Measures of this process ---------------------------------------------------------

std::size_t open_descriptors();
std::size_t thread_count();
// Heap bytes in use: the sanitizer allocator's count, or glibc's.
std::size_t heap_in_use();
// Resident memory after handing freed heap back to the system.
std::size_t resident_bytes();

// ---- The server under test -------------------------------------------------------------

struct ServiceOptions {
  supervisor::SupervisorHooks hooks;
};

// The service's routes on a loopback port of the system's choosing, with its own log and
// child slot and a supervisor that allows the fixture child.
class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();

  unsigned short port() const { return server_->port(); }
  supervisor::LogRing& log() { return log_; }
  supervisor::ChildSlot& slot() { return slot_; }
  CaptureThreads& captures() { return *captures_; }
  std::vector<std::string> log_entries() const;

 private:
  supervisor::LogRing log_;
  supervisor::ChildSlot slot_;
  std::shared_ptr<CaptureThreads> captures_ = std::make_shared<CaptureThreads>();
  std::unique_ptr<supervisor::Supervisor> supervisor_;
  std::unique_ptr<TestServer> server_;
};

// ---- Clients ----------------------------------------------------------------------------

struct Request {
  std::string method = "GET";
  std::string target = "/ping";
  std::vector<control_api::Header> headers;
  std::string body;
};

struct Reply {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

Request with_token(Request request, const std::string& token = TEST_TOKEN);
std::string start_body(const std::string& path, const std::string& arg);

boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_to(unsigned short port);

// One request on an HTTP/1.1 connection kept open between calls.
class Http1Connection {
 public:
  explicit Http1Connection(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<Result<Reply>> send(const Request& request);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Sends every request at once, each on a stream of its own of one HTTP/2 connection (prior
// knowledge), and returns the replies in the order of the requests.
boost::asio::awaitable<Result<std::vector<Reply>>> http2_exchange(
    boost::asio::ip::tcp::socket socket, std::vector<Request> requests);

// Runs `task` to its end on an io_context of its own.
template <class T>
T run_sync(std::function<boost::asio::awaitable<T>()> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto future = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await task()); },
      boost::asio::use_future);
  io.run();
  future.get();
  return std::move(*result);
}

Result<Reply> http1_once(unsigned short port, const Request& request);

// Pings over enough connections that every worker's event loop has served one; a worker
// thread keeps caches of memory (Asio's recycled operation and coroutine frames) from its
// first use on, which must not count as what a test leaked. (The loops' descriptors are
// made at start-up.)
void touch_every_worker(unsigned short port);
Result<std::vector<Reply>> http2_once(unsigned short port, std::vector<Request> requests);

}  // namespace tamber::test_support
