#include "support/test_server.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "service/hub/control_api/server.hpp"

namespace tamber::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

TestServer::TestServer(control_api::Handlers handlers, std::string token,
                       control_api::ConnectionLimits limits) {
  auto runtime = runtime::Runtime::start();
  if (!runtime)
    throw std::runtime_error(runtime.error().describe());
  runtime_ = std::move(runtime).value();

  auto acceptor = control_api::open_listener(
      accept_context_.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  if (!acceptor)
    throw std::runtime_error(acceptor.error().describe());
  acceptor_ = std::make_unique<tcp::acceptor>(std::move(acceptor).value());
  port_ = acceptor_->local_endpoint().port();

  auto routes = std::make_shared<const control_api::RouteTable>(
      std::make_shared<const control_api::AuthToken>(std::move(token)), std::move(handlers));
  asio::co_spawn(accept_context_,
                 control_api::accept_loop(*acceptor_, routes, runtime_->workers(),
                                          runtime_->blocking(), limits),
                 asio::detached);
  accept_thread_ = std::thread([this] { accept_context_.run(); });
}

TestServer::~TestServer() {
  accept_context_.stop();
  accept_thread_.join();
  // The pending accept holds a socket of the worker context: close the listener and let the
  // accept context go before the runtime (members are destroyed in reverse order).
  acceptor_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpReply::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (h.name == name)
      out.push_back(h.value);
  }
  return out;
}

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses curl's --dump-header output, keeping only the last (final) response's block.
void parse_headers(const std::string& dump, HttpReply& reply) {
  std::istringstream lines(dump);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
      reply.headers.clear();
      const auto space = line.find(' ');
      reply.protocol = line.substr(0, space);
      reply.status = std::stoi(line.substr(space + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.erase(0, 1);
    reply.headers.push_back({lower(line.substr(0, colon)), value});
  }
}

}  // namespace

HttpReply curl(const std::vector<std::string>& args) {
  char dir_template[] = "/tmp/tamber-curl-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (dir == nullptr)
    throw std::runtime_error("mkdtemp failed");
  const std::string headers_file = std::string(dir) + "/headers";
  const std::string body_file = std::string(dir) + "/body";

  std::vector<std::string> argv{"curl", "-s",         "-S", "--max-time", "60",
                                "-D",   headers_file, "-o", body_file};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> c_argv;
    for (auto& a : argv)
      c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    ::execvp("curl", c_argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);

  HttpReply reply;
  parse_headers(slurp(headers_file), reply);
  reply.body = slurp(body_file);
  std::remove(headers_file.c_str());
  std::remove(body_file.c_str());
  ::rmdir(dir);
  return reply;
}

std::string raw_exchange(unsigned short port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  socket.shutdown(tcp::socket::shutdown_send);
  std::string received;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(received), ec);
  return received;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\')
      out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

control_api::Handlers quiet_handlers() {
  return control_api::Handlers{
      .start = [](supervisor::StartParams) { return std::string(); },
      .stop = [] { return std::string(); },
      .logs = [] { return std::string(); },
  };
}

}  // namespace tamber::test_support
