#include "support/harness.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <thread>

#include "platform/cpu_count.hpp"
#include "support/http2_client.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBER_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMBER_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(TAMBER_SANITIZER_ALLOCATOR)
// From the sanitizer runtime (sanitizer/allocator_interface.h, which GCC does not install).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tamber::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

#if defined(TAMBER_SANITIZER_ALLOCATOR)
const bool SANITIZER_ALLOCATOR = true;
#else
const bool SANITIZER_ALLOCATOR = false;
#endif

// ---- Measures ---------------------------------------------------------------------------

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.')
        ++count;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0)
      return std::stoul(line.substr(8));
  }
  return 0;
}

std::size_t heap_in_use() {
#if defined(TAMBER_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

Service::Service(ServiceOptions options) {
  if (!options.hooks.start_thread) {
    options.hooks.start_thread = [captures = captures_](std::function<void()> body) {
      captures->start(std::move(body));
    };
  }
  supervisor_ = std::make_unique<supervisor::Supervisor>(fixture_digest(), log_, slot_,
                                                         std::move(options.hooks));
  supervisor::Supervisor* supervisor = supervisor_.get();
  supervisor::LogRing* log = &log_;
  server_ = std::make_unique<TestServer>(control_api::Handlers{
      .start =
          [supervisor](supervisor::StartParams p, std::stop_token abandoned) {
            return supervisor->start_process(p, std::move(abandoned));
          },
      .stop = [supervisor] { return supervisor->stop_process(); },
      .logs = [log] { return log->text(); },
  });
}

Service::~Service() {
  server_.reset();
  (void)supervisor_->stop_process();
  // The log must outlive every capture thread that writes into it.
  if (!captures_->wait_idle()) {
    std::fprintf(stderr, "capture threads still running; killing every child\n");
    end_all_children();
    captures_->wait_idle();
  }
}

std::vector<std::string> Service::log_entries() const {
  return split_log(log_.text());
}

// ---- Clients ----------------------------------------------------------------------------

Request with_token(Request request, const std::string& token) {
  request.headers.insert(request.headers.begin(),
                         {std::string(control_api::TOKEN_HEADER), std::string(token)});
  return request;
}

std::string start_body(const std::string& path, const std::string& arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

asio::awaitable<Result<tcp::socket>> connect_to(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
  if (ec)
    co_return Error("connect: " + ec.message());
  co_return std::move(socket);
}

struct Http1Connection::State {
  explicit State(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
};

Http1Connection::Http1Connection(tcp::socket socket)
    : state_(std::make_shared<State>(std::move(socket))) {}

asio::awaitable<Result<Reply>> Http1Connection::send(const Request& request) {
  http::request<http::string_body> out;
  out.version(11);
  out.method_string(request.method);
  out.target(request.target);
  out.set(http::field::host, "127.0.0.1");
  for (const auto& h : request.headers)
    out.insert(h.name, h.value);
  out.body() = request.body;
  if (!request.body.empty() || request.method == "POST")
    out.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(state_->socket, out, use_tuple);
  if (write_ec)
    co_return Error("write: " + write_ec.message());

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [read_ec, read] =
      co_await http::async_read(state_->socket, state_->buffer, parser, use_tuple);
  if (read_ec)
    co_return Error("read: " + read_ec.message());
  Reply reply;
  reply.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::content_type); it != parser.get().end())
    reply.content_type = std::string(it->value());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> http2_exchange(tcp::socket socket,
                                                           std::vector<Request> requests) {
  Http2TestClient client;
  std::vector<std::int32_t> ids;
  for (Request& r : requests) {
    std::vector<control_api::Header> headers = r.headers;
    for (control_api::Header& h : headers) {
      for (char& c : h.name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::optional<Http2TestClient::Body> body;
    if (!r.body.empty())
      body = Http2TestClient::Body{.data = std::move(r.body)};
    const std::int32_t id = client.request(r.method, r.target, headers, std::move(body));
    if (id < 0)
      co_return Error(std::string("submit: ") + nghttp2_strerror(id));
    ids.push_back(id);
  }
  const auto open_streams = [&] {
    return std::count_if(ids.begin(), ids.end(),
                         [&](std::int32_t id) { return !client.reply(id).closed; });
  };

  std::vector<std::uint8_t> in(16384);
  while (open_streams() > 0) {
    Result<Bytes> out = client.output();
    if (!out)
      co_return std::move(out).error();
    if (!out->empty()) {
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(*out), use_tuple);
      if (ec)
        co_return Error("write: " + ec.message());
      continue;  // more may be sendable now (flow control)
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), use_tuple);
    if (ec)
      co_return Error("read: " + ec.message() + " with " + std::to_string(open_streams()) +
                      " streams open");
    if (Result<void> used = client.input({in.data(), n}); !used)
      co_return std::move(used).error();
  }

  std::vector<Reply> replies;
  for (const std::int32_t id : ids) {
    const Http2TestClient::Reply& r = client.reply(id);
    if (r.close_code != 0)
      co_return Error("stream " + std::to_string(id) + " reset with " +
                      std::to_string(r.close_code));
    Reply& reply = replies.emplace_back();
    // A final status replaces a 100.
    reply.status = r.statuses.empty() ? 0 : static_cast<unsigned>(std::stoul(r.statuses.back()));
    reply.content_type = r.field("content-type");
    reply.body = r.body;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return std::move(replies);
}

Result<Reply> http1_once(unsigned short port, const Request& request) {
  return run_sync<Result<Reply>>([port, &request]() -> asio::awaitable<Result<Reply>> {
    auto socket = co_await connect_to(port);
    if (!socket)
      co_return socket.error();
    Http1Connection connection(std::move(socket).value());
    co_return co_await connection.send(request);
  });
}

void touch_every_worker(unsigned short port) {
  // Connections go to the workers in turn, one worker per CPU the process may use.
  const std::size_t rounds = 2 * platform::usable_cpu_count();
  for (std::size_t k = 0; k < rounds; ++k) {
    (void)http1_once(port, with_token(Request{}));
  }
}

Result<std::vector<Reply>> http2_once(unsigned short port, std::vector<Request> requests) {
  return run_sync<Result<std::vector<Reply>>>(
      [port, &requests]() -> asio::awaitable<Result<std::vector<Reply>>> {
        auto socket = co_await connect_to(port);
        if (!socket)
          co_return socket.error();
        co_return co_await http2_exchange(std::move(socket).value(), std::move(requests));
      });
}

}  // namespace tamber::test_support
