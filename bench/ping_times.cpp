// Times a well-behaved client's pings: on one HTTP/1.1 keep-alive connection to a loopback
// port, held for the whole run as a desktop client holds its own, a GET /ping with the token,
// its reply read in full, then a pause before the next.
//
//   tamber-ping-times PORT TOKEN PAUSE_MS
//
// Each line read from standard input is a count: that many pings are timed, and a line
// "p50 A p99 B max C" (milliseconds) printed for them. Ends when standard input does; on a
// failed ping, with a message on standard error and a non-zero status.
#include <sys/socket.h>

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

#include "loopback.hpp"

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "tamber-ping-times: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT TOKEN PAUSE_MS\n", argv[0]);
    return 2;
  }
  const sockaddr_in address =
      tamber::bench::loopback_address(static_cast<std::uint16_t>(std::atoi(argv[1])));
  const std::string ping = std::string("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                           "x-tamber-helper-token: " + argv[2] + "\r\n\r\n";
  const auto pause = std::chrono::milliseconds(std::atoi(argv[3]));

  const tamber::platform::UniqueFd s = tamber::bench::connect_loopback(address);
  if (!s) {
    return fail("connect");
  }

  std::string got;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const int count = std::max(1, std::atoi(line));
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) {
      const auto sent = std::chrono::steady_clock::now();
      if (send(s.get(), ping.data(), ping.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(ping.size())) {
        return fail("send");
      }
      // The reply is "ok" after its head; nothing else comes on this connection.
      got.clear();
      while (got.find("\r\n\r\nok") == std::string::npos) {
        char buffer[512];
        const ssize_t n = recv(s.get(), buffer, sizeof buffer, 0);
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
