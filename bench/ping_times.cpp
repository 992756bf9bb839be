// Times a well-behaved client's pings: on one HTTP/1.1 keep-alive connection to a loopback
// port, held for the whole run as a desktop client holds its own, a GET /ping with the token,
// its reply read in full, then a pause before the next.
//
//   tamber-ping-times PORT TOKEN PAUSE_MS
//
// Each line read from standard input is a count: that many pings are timed, and a line
// "p50 A p99 B max C" (milliseconds) printed for them. Ends when standard input does; on a
// failed ping, with a message on standard error and a non-zero status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "tamber-ping-times: %s: %s\n", what, std::strerror(errno));
  return 1;
}

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT TOKEN PAUSE_MS\n", argv[0]);
    return 2;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string ping = std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "x-tamber-helper-token: " + argv[2] + "\r\n\r\n";
  const auto pause = std::chrono::milliseconds(std::atoi(argv[3]));

  Socket s;
  if (s.fd() < 0) {
    return fail("socket");
  }
  if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("connect");
  }
  const int one = 1;
  setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  std::string got;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const int count = std::max(1, std::atoi(line));
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      const auto sent = std::chrono::steady_clock::now();
      if (send(s.fd(), ping.data(), ping.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(ping.size())) {
        return fail("send");
      }
      // The reply is "ok" after its head; nothing else comes on this connection.
      got.clear();
      while (got.find("\r\n\r\nok") == std::string::npos) {
        char buffer[512];
        const ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
        if (n <= 0) {
          return fail(n == 0 ? "the server closed the connection" : "recv");
        }
        got.append(buffer, static_cast<std::size_t>(n));
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
      if (got.rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "tamber-ping-times: not a 200: %s\n", got.c_str());
        return 1;
      }
      std::this_thread::sleep_for(pause);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("p50 %.3f p99 %.3f max %.3f\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100],
                ms.back());
    std::fflush(stdout);
  }
  return 0;
}
