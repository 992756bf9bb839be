#include "platform/socket_linux.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include <cstdlib>

#include "platform/socket.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

// A decimal number that fills all of `text`, as systemd writes them.
std::optional<long long> whole_number(std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

Result<int> socket_option(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) {
    return last_os_error();
  }
  return value;
}

// Whether `fd` is what the service may serve on: a listening TCP socket over IPv4 bound to
// `expected`. A socket unit with another ListenStream=, a datagram socket or a socket that
// listens on every address would each let the service answer where it was never meant to.
Result<void> check_listener(int fd, const boost::asio::ip::tcp::endpoint& expected) {
  const std::string name = "descriptor " + std::to_string(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return Error(name + " is not open", last_os_error());
  }
  if (!S_ISSOCK(status.st_mode)) {
    return Error(name + " is not a socket");
  }
  Result<int> domain = socket_option(fd, SO_DOMAIN);
  Result<int> type = socket_option(fd, SO_TYPE);
  Result<int> protocol = socket_option(fd, SO_PROTOCOL);
  if (!domain || !type || !protocol) {
    return Error("cannot read what " + name + " is", !domain ? domain.error()
                                                     : !type ? type.error()
                                                             : protocol.error());
  }
  if (*domain != AF_INET || *type != SOCK_STREAM || *protocol != IPPROTO_TCP) {
    return Error(name + " is not a TCP socket over IPv4");
  }
  Result<int> listening = socket_option(fd, SO_ACCEPTCONN);
  if (!listening) {
    return Error("cannot read whether " + name + " listens", listening.error());
  }
  if (*listening == 0) {
    return Error(name + " is not listening");
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Error("cannot read the address of " + name, last_os_error());
  }
  sockaddr_in wanted{};
  wanted.sin_family = AF_INET;
  wanted.sin_port = htons(expected.port());
  wanted.sin_addr.s_addr = htonl(expected.address().to_v4().to_uint());
  if (bound.sin_port != wanted.sin_port || bound.sin_addr.s_addr != wanted.sin_addr.s_addr) {
    return Error(name + " is bound to " + address_text(bound) + ", not " + address_text(wanted));
  }
  return {};
}

}  // namespace

ListenerSocketTraits::Value ListenerSocketTraits::invalid() {
  return -1;
}

void ListenerSocketTraits::free(Value socket) {
  ::close(socket);
}

Result<std::optional<int>> passed_listener(const char* listen_pid, const char* listen_fds,
                                           pid_t own_pid, int first_fd,
                                           const boost::asio::ip::tcp::endpoint& expected) {
  if (listen_pid == nullptr) {
    return std::optional<int>();
  }
  const std::optional<long long> pid = whole_number(listen_pid);
  if (!pid) {
    return Error("LISTEN_PID is not a process id: \"" + std::string(listen_pid) + "\"");
  }
  if (*pid != own_pid) {
    return std::optional<int>();
  }
  if (listen_fds == nullptr) {
    return Error("LISTEN_PID names this process, but LISTEN_FDS is not set");
  }
  const std::optional<long long> count = whole_number(listen_fds);
  if (!count || *count != 1) {
    return Error("LISTEN_FDS is \"" + std::string(listen_fds) +
                 "\": the service takes exactly one socket (one ListenStream= in its socket unit)");
  }
  if (Result<void> fits = check_listener(first_fd, expected); !fits) {
    return std::move(fits).error();
  }
  return std::optional<int>(first_fd);
}

Result<std::optional<ListenerSocket>> take_listener_from_system(
    const boost::asio::ip::tcp::endpoint& expected) {
  Result<std::optional<int>> passed =
      passed_listener(std::getenv("LISTEN_PID"), std::getenv("LISTEN_FDS"), ::getpid(),
                      SYSTEM_LISTENER_FD, expected);
  // Whatever they said, they were for this process alone: a program it starts must not take
  // them for its own.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    ::unsetenv(name);
  }
  if (!passed) {
    return Error("the socket systemd passed is not the service's listener",
                 std::move(passed).error());
  }
  if (!passed->has_value()) {
    return std::optional<ListenerSocket>();
  }
  ListenerSocket socket(**passed);
  // systemd hands it over inheritable; the service's children and helpers must not hold the
  // port.
  if (Result<void> r = set_not_inherited(socket.get()); !r) {
    return Error("cannot keep the socket systemd passed from child processes",
                 std::move(r).error());
  }
  return std::optional<ListenerSocket>(std::move(socket));
}

Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return last_os_error();
  }
  return {};
}

Result<void> set_listener_address_policy(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) {
    return Error::os(ec.value(), ec.message());
  }
  return {};
}

bool leaves_descriptor_reserve(boost::asio::ip::tcp::socket::native_handle_type socket,
                               std::size_t reserve) {
  // Read each time: the limit can be changed from outside (prlimit) while the service runs.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return true;
  }
  return static_cast<rlim_t>(socket) + reserve < limit.rlim_cur;
}

Result<void> set_keep_alive(boost::asio::ip::tcp::socket::native_handle_type socket,
                            std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  const int fd = socket;
  const int on = 1;
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return last_os_error();
  }
  return {};
}

std::optional<DescriptorTable> descriptor_table() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DescriptorTable table;
  table.limit = static_cast<std::size_t>(limit.rlim_cur);
  // The kernel's list of them, which costs one descriptor for the moment it is read, and
  // nothing for the numbers that are free (the limit may be a million).
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
        ++table.in_use;
      }
    }
    ::closedir(dir);
    return table;
  }
  // No descriptor left to read it with, or no /proc: every number below the limit is asked.
  for (std::size_t fd = 0; fd < table.limit; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      ++table.in_use;
    }
  }
  return table;
}

std::size_t event_loop_descriptors() {
  return 3;
}

}  // namespace tamber::platform
