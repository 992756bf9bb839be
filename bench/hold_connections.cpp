// Opens many HTTP/1.1 keep-alive connections to a loopback port, sends one GET on each and
// reads its reply, then keeps them all open and idle until its standard input closes. Prints
// "held N" once every connection has had its reply, so that a script can then measure the
// server's memory with N idle keep-alive connections.
//
//   tamber-hold-connections PORT COUNT PATH [TOKEN]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Connection {
  int fd = -1;
  std::size_t sent = 0;
  std::string received;
  bool done = false;
};

// A reply is whole once its head has ended and Content-Length bytes followed it.
bool reply_complete(const std::string& bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    return false;
  }
  std::size_t length = 0;
  for (std::size_t at = 0; at < head_end;) {
    const std::size_t eol = bytes.find("\r\n", at);
    const std::string line = bytes.substr(at, eol - at);
    if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
      length = std::strtoul(line.c_str() + 15, nullptr, 10);
    }
    at = eol + 2;
  }
  return bytes.size() >= head_end + 4 + length;
}

int fail(const char* what) {
  std::fprintf(stderr, "tamber-hold-connections: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT PATH [TOKEN]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (argc > 4) {
    request += std::string("x-tamber-helper-token: ") + argv[4] + "\r\n";
  }
  request += "\r\n";

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int poller = epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) {
    return fail("epoll_create1");
  }
  std::vector<Connection> connections(count);
  std::size_t open = 0;
  std::size_t finished = 0;
  // Connect in batches no larger than the server's listen backlog is likely to take.
  constexpr std::size_t BATCH = 100;
  std::vector<epoll_event> events(256);
  while (finished < count) {
    while (open < count && open - finished < BATCH) {
      Connection& c = connections[open];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) {
        return fail("socket");
      }
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 &&
          errno != EINPROGRESS) {
        return fail("connect");
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = open;
      epoll_ctl(poller, EPOLL_CTL_ADD, c.fd, &ev);
      ++open;
    }
    const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()), 10000);
    if (n < 0 && errno != EINTR) {
      return fail("epoll_wait");
    }
    if (n == 0) {
      std::fprintf(stderr, "tamber-hold-connections: no progress for 10 s (%zu of %zu)\n", finished,
                   count);
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      Connection& c = connections[events[i].data.u64];
      if (c.done) {
        continue;
      }
      if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
        std::fprintf(stderr, "tamber-hold-connections: a connection failed\n");
        return 1;
      }
      if ((events[i].events & EPOLLOUT) != 0 && c.sent < request.size()) {
        const ssize_t w = send(c.fd, request.data() + c.sent, request.size() - c.sent, 0);
        if (w > 0) {
          c.sent += static_cast<std::size_t>(w);
        }
        if (c.sent == request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = events[i].data.u64;
          epoll_ctl(poller, EPOLL_CTL_MOD, c.fd, &ev);
        }
      }
      if ((events[i].events & EPOLLIN) != 0) {
        char buffer[4096];
        const ssize_t r = recv(c.fd, buffer, sizeof buffer, 0);
        if (r == 0) {
          std::fprintf(stderr, "tamber-hold-connections: the server closed a connection\n");
          return 1;
        }
        if (r > 0) {
          c.received.append(buffer, static_cast<std::size_t>(r));
          if (reply_complete(c.received)) {
            c.done = true;
            c.received = std::string();
            epoll_ctl(poller, EPOLL_CTL_DEL, c.fd, nullptr);
            ++finished;
          }
        }
      }
    }
  }
  std::printf("held %zu\n", count);
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  return 0;
}
