/*
 * Builds the service for a test, talks to it over loopback sockets, and measures the descriptors,
 * threads and memory of the current process. Service ties a log, a supervisor and a server
 * together through handlers; its destructor takes them down in an order that keeps the log alive
 * until the threads counted by CaptureThreads are done. One-shot requests enter through http1_once
 * or http2_once, which run a coroutine that connects and then exchanges messages through
 * Http1Connection or http2_exchange. Connect, write and read failures come back as Error values in
 * a Result. The measures cover the whole process, so other activity in it shows up in their
 * numbers.
 */
#include "harness.hpp"

#include <dirent.h>
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with predefined macros, Clang through __has_feature. That test sits
// in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() check on the same line.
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

namespace tamber::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {
// Completes an operation with a tuple that starts with its error code, so a failed connect, write
// or read is an ordinary value here and does not throw out of the coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

#if defined(TAMBER_SANITIZER_ALLOCATOR)
const bool SANITIZER_ALLOCATOR = true;
#else
const bool SANITIZER_ALLOCATOR = false;
#endif

// The file is hashed on the first call only, and initialisation of the static is thread-safe. A
// failed hash is kept as well, as an empty string, and is not retried.
const std::string& fixture_digest() {
  static const std::string digest = [] {
    auto d = hub::file_sha256(FIXTURE);
    return d ? *d : std::string();
  }();
  return digest;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: the condition may have come true during the final sleep. It
  // also means that done runs at least once, even with a bound of zero.
  return done();
}

// ---- Measures ---------------------------------------------------------------------------

std::size_t open_descriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      // Skips "." and ".."; the other names are descriptor numbers. With 0, 1 and 2 open, the
      // listing also shows the one opendir holds, so 4 entries give a result of 3.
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
    // The label is 8 characters long, and stoul skips the tab after it: "Threads:\t12" gives 12.
    if (line.rfind("Threads:", 0) == 0)
      return std::stoul(line.substr(8));
  }
  return 0;
}

std::size_t heap_in_use() {
#if defined(TAMBER_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#else
  // uordblks covers blocks in use inside the arenas; large blocks that malloc maps separately
  // appear only in hblkhd, so both are needed. A sanitizer replaces malloc, and these counters
  // would then miss its allocations.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Trimming first hands free heap pages back to the kernel, so memory that was freed but kept by
// malloc weighs less in the result. The second field of statm counts pages: 300 resident pages of
// 4096 bytes give 1228800.
std::size_t resident_bytes() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool has_child_processes() {
  siginfo_t info{};
  // Succeeds while there is a child, running or exited, and fails with ECHILD when there is none.
  // WNOHANG keeps it from blocking, and WNOWAIT leaves an exited child to be reaped by its real
  // waiter.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// Finds direct children by scanning /proc for processes whose parent is this one, kills them, then
// reaps them. It takes the exit status of every child, so no other code can collect one
// afterwards.
void end_all_children() {
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    // A process may end between the directory listing and this read; its line is then empty and it
    // is skipped.
    if (close == std::string::npos)
      continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid())
      ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
  // Blocks until each child has died, and ends when waitpid returns -1 because none is left.
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

// Signal 0 delivers nothing and only checks the target. A child that has exited but was not reaped
// still counts as existing.
bool process_exists(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// ---- The server under test ----------------------------------------------------------------

void CaptureThreads::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists; otherwise wait_idle could see zero between the launch and
    // the thread's first step.
    ++running_;
  }
  auto leave = [this] {
    std::lock_guard lock(mutex_);
    --running_;
    // Notifies with the mutex held, so a waiter cannot return from wait_idle, and perhaps destroy
    // this object, while the notification is still under way.
    changed_.notify_all();
  };
  try {
    std::thread([body = std::move(body), leave] {
      body();
      leave();
    }).detach();
  } catch (...) {
    // No thread was created, so the count taken above is given back here; without this, wait_idle
    // would run into its bound each time.
    leave();
    throw;
  }
}

int CaptureThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

// Returns false if threads are still running when the bound expires. They are detached, so this
// count is the means of waiting for them.
bool CaptureThreads::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return running_ == 0; });
}

Service::Service(ServiceOptions options) {
  // A hook supplied by the test is kept. The default one routes thread starts through captures_,
  // which is what lets the destructor wait for them.
  if (!options.hooks.start_thread) {
    options.hooks.start_thread = [captures = captures_](std::function<void()> body) {
      captures->start(std::move(body));
    };
  }
  supervisor_ =
      std::make_unique<hub::Supervisor>(fixture_digest(), log_, slot_, std::move(options.hooks));
  hub::Supervisor* supervisor = supervisor_.get();
  hub::LogRing* log = &log_;
  // The handlers hold plain pointers to the supervisor and the log, so the server has to be gone
  // before either of them.
  server_ = std::make_unique<TestServer>(hub::Handlers{
      .start = [supervisor](hub::StartParams p) { return supervisor->start_process(p); },
      .stop = [supervisor] { return supervisor->stop_process(); },
      .logs = [log] { return log->text(); },
  });
}

Service::~Service() {
  // The server goes first, so that no request can start another process after the stop below.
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

// Entries are separated by a blank line and the text ends with one LF: "a\n\nb\n" becomes "a" and
// "b". An entry that itself holds a blank line would come out as two.
std::vector<std::string> split_log(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty())
    return out;
  const std::string_view body(text.data(), text.size() - 1);  // the last entry's LF
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = body.find("\n\n", start);
    // For the last entry, at is npos; the length is then huge, and substr cuts it to what remains.
    out.emplace_back(body.substr(start, at - start));
    if (at == std::string_view::npos)
      return out;
    start = at + 2;
  }
}

// ---- Clients ----------------------------------------------------------------------------

Request with_token(Request request, const std::string& token) {
  request.headers.insert(request.headers.begin(),
                         {std::string(hub::TOKEN_HEADER), std::string(token)});
  return request;
}

std::string start_body(const std::string& path, const std::string& arg) {
  // Test paths and arguments hold nothing that needs escaping but backslashes.
  auto escape = [](const std::string& s) {
    // A backslash or quote gets a backslash in front, so a\b is sent as a\\b. Control characters
    // pass through unchanged.
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"')
        out += '\\';
      out += c;
    }
    return out;
  };
  return "{\"path\":\"" + escape(path) + "\",\"arg\":\"" + escape(arg) + "\"}";
}

asio::awaitable<Result<tcp::socket>> connect_to(unsigned short port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), use_tuple);
  if (ec)
    co_return Error("connect: " + ec.message());
  co_return std::move(socket);
}

// The buffer lives as long as the socket because a read may take in bytes beyond the current
// response; the next send on the connection starts from them.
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
  // insert adds a field even if the name is already present, so a test can send duplicates, a
  // second Host included.
  for (const auto& h : request.headers)
    out.insert(h.name, h.value);
  out.body() = request.body;
  // Sets Content-Length from the body, after the caller's headers, so it replaces one given there.
  // An empty POST announces a length of 0; other requests without a body keep their headers as
  // given.
  if (!request.body.empty() || request.method == "POST")
    out.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(state_->socket, out, use_tuple);
  if (write_ec)
    co_return Error("write: " + write_ec.message());

  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit, which would turn a large reply into a read error.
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

namespace {

// The client side of one HTTP/2 connection, driven from memory by http2_exchange.
struct Http2Client {
  struct Outgoing {
    const std::string* body = nullptr;
    std::size_t sent = 0;
  };

  nghttp2_session* session = nullptr;
  std::vector<Reply> replies;
  std::vector<Outgoing> outgoing;
  // Filled at submission, before any frame is sent or received, so the callbacks can look up each
  // request's stream. Other streams, such as 0 for the connection itself, are not found and are
  // ignored.
  std::map<std::int32_t, std::size_t> index;  // stream id to request index
  std::size_t closed = 0;
  std::optional<std::string> failure;

  static Http2Client& self(void* p) { return *static_cast<Http2Client*>(p); }

  Reply* reply_of(std::int32_t stream) {
    auto it = index.find(stream);
    return it == index.end() ? nullptr : &replies[it->second];
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_len, const std::uint8_t* value, std::size_t value_len,
                       std::uint8_t, void* user) {
    Reply* reply = self(user).reply_of(frame->hd.stream_id);
    if (reply == nullptr)
      return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), name_len);
    const std::string v(reinterpret_cast<const char*>(value), value_len);
    if (n == ":status")
      reply->status = static_cast<unsigned>(std::stoul(v));  // a final status replaces a 100
    else if (n == "content-type")
      reply->content_type = v;
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                     std::size_t len, void* user) {
    if (Reply* reply = self(user).reply_of(stream))
      reply->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* user) {
    Http2Client& c = self(user);
    if (c.index.count(stream) != 0) {
      ++c.closed;
      // Only the first reset is kept. The stream counts as closed either way, so the exchange
      // still runs to its end.
      if (code != 0 && !c.failure)
        c.failure = "stream " + std::to_string(stream) + " reset with " + std::to_string(code);
    }
    return 0;
  }

  // Called repeatedly until it sets the EOF flag; sent remembers the position. With a length of
  // 16384, a body of 20000 bytes goes out as 16384 and then 3616.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    Outgoing& o = *static_cast<Outgoing*>(source->ptr);
    const std::size_t n = std::min(length, o.body->size() - o.sent);
    std::memcpy(buf, o.body->data() + o.sent, n);
    o.sent += n;
    if (o.sent == o.body->size())
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// Points into the strings without copying them. With this flag nghttp2 makes its own copies on
// submission, so they must stay in place until then.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

asio::awaitable<Result<std::vector<Reply>>> http2_exchange(tcp::socket socket,
                                                           std::vector<Request> requests) {
  Http2Client client;
  client.replies.resize(requests.size());
  client.outgoing.resize(requests.size());
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2Client::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2Client::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2Client::on_close);
  const int made = nghttp2_session_client_new(&client.session, callbacks, &client);
  // The session has its own copy of the callbacks; freeing them before the check covers the
  // failure path too.
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0)
    co_return Error("nghttp2_session_client_new failed");
  // Declared after client, so the session is deleted before the object its user pointer refers to,
  // on each way out.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> owner(client.session,
                                                                         nghttp2_session_del);
  nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, nullptr, 0);

  for (std::size_t k = 0; k < requests.size(); ++k) {
    Request& r = requests[k];
    std::vector<std::pair<std::string, std::string>> fields = {{":method", r.method},
                                                               {":scheme", "http"},
                                                               {":authority", "127.0.0.1"},
                                                               {":path", r.target}};
    for (auto& h : r.headers) {
      std::string name = h.name;
      // HTTP/2 requires field names in lower case, and the pseudo-header fields above must come
      // before the regular ones.
      for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      fields.emplace_back(std::move(name), h.value);
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back(nv(n, v));
    client.outgoing[k].body = &r.body;
    nghttp2_data_provider provider{};
    // The session keeps this pointer while it sends, so outgoing is sized once up front and must
    // not grow.
    provider.source.ptr = &client.outgoing[k];
    provider.read_callback = Http2Client::read_body;
    const bool has_body = !r.body.empty();
    const std::int32_t id = nghttp2_submit_request(client.session, nullptr, nva.data(), nva.size(),
                                                   has_body ? &provider : nullptr, nullptr);
    if (id < 0)
      co_return Error(std::string("submit: ") + nghttp2_strerror(id));
    // Client streams get odd ids: the first request is stream 1 with index 0, the second stream 3
    // with index 1. Replies thus stay in request order, whichever finishes first.
    client.index[id] = k;
  }

  std::vector<std::uint8_t> in(16384);
  std::vector<std::uint8_t> out;
  while (client.closed < requests.size()) {
    out.clear();
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(client.session, &data);
      if (n < 0)
        co_return Error(std::string("mem_send: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0)
        break;
      // The bytes from mem_send are valid only until its next call, so they are copied and go out
      // in one write.
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) {
      auto [ec, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
      if (ec)
        co_return Error("write: " + ec.message());
      continue;  // more may be sendable now (flow control)
    }
    // mem_send can close streams as well; with none left open, a read might wait for bytes that
    // never come.
    if (client.closed == requests.size())
      break;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in), use_tuple);
    if (ec)
      co_return Error("read: " + ec.message() + " with " +
                      std::to_string(requests.size() - client.closed) + " streams open");
    const ssize_t used = nghttp2_session_mem_recv(client.session, in.data(), n);
    if (used < 0)
      co_return Error(std::string("mem_recv: ") + nghttp2_strerror(static_cast<int>(used)));
  }
  // One reset stream fails the whole exchange, even if the other replies are complete.
  if (client.failure)
    co_return Error(*client.failure);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  co_return std::move(client.replies);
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
  // Connections go to the workers in turn, one worker per logical processor.
  const std::size_t rounds = 2 * std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t k = 0; k < rounds; ++k) {
    (void)http1_once(port, with_token(Request{}));
  }
}

// Sends all requests as streams of one new connection. The coroutine moves them out of this
// function's parameter.
Result<std::vector<Reply>> http2_once(unsigned short port, std::vector<Request> requests) {
  return run_sync<Result<std::vector<Reply>>>(
      [port, &requests]() -> asio::awaitable<Result<std::vector<Reply>>> {
        auto socket = co_await connect_to(port);
        if (!socket)
          co_return socket.error();
        co_return co_await http2_exchange(std::move(socket).value(), std::move(requests));
      });
}

}  // namespace tamber::testing
