#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/loopback_peer.hpp"

namespace tamber::platform {
namespace {

namespace ip = boost::asio::ip;

struct Owner {
  std::uint32_t uid;
  std::uint64_t inode;
};

struct DirTraits {
  using Value = DIR*;
  static DIR* invalid() { return nullptr; }
  static void free(DIR* d) { ::closedir(d); }
};
using UniqueDir = Scoped<DirTraits>;

// Asks the kernel's socket diagnostics for the one TCP socket whose own address is `own` and
// whose peer is `peer`: an exact lookup by the four numbers, not a dump of every socket.
std::optional<Owner> socket_owner(const ip::tcp::endpoint& own, const ip::tcp::endpoint& peer) {
  if (!own.address().is_v4() || !peer.address().is_v4()) {
    return std::nullopt;
  }
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink) {
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(own.port());
  id.idiag_dport = htons(peer.port());
  const auto own_bytes = own.address().to_v4().to_bytes();
  const auto peer_bytes = peer.address().to_v4().to_bytes();
  std::memcpy(&id.idiag_src[0], own_bytes.data(), own_bytes.size());
  std::memcpy(&id.idiag_dst[0], peer_bytes.data(), peer_bytes.size());
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t n;
  do {
    n = ::recv(netlink.get(), reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return std::nullopt;
  }
  auto length = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, length);
       h = NLMSG_NEXT(h, length)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      return std::nullopt;  // NLMSG_ERROR: no such socket (it has gone), or not allowed
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    return Owner{found->idiag_uid, found->idiag_inode};
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_pid(const char* name) {
  std::uint32_t pid = 0;
  const char* end = name + std::strlen(name);
  auto [at, ec] = std::from_chars(name, end, pid);
  if (ec != std::errc() || at != end || at == name) {
    return std::nullopt;
  }
  return pid;
}

// Whether process `pid` (its /proc folder open as `process`) holds the socket `target`
// ("socket:[inode]"), counting each descriptor looked at against `budget`.
bool holds(int process, std::string_view target, std::size_t& budget) {
  UniqueFd fds(::openat(process, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds) {
    return false;  // another user's, or it has just ended
  }
  UniqueDir dir(::fdopendir(fds.get()));
  if (!dir) {
    return false;
  }
  (void)fds.release();  // the folder's stream owns it now
  std::array<char, 64> link;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    if (budget == 0) {
      return false;
    }
    --budget;
    const ssize_t n = ::readlinkat(::dirfd(dir.get()), entry->d_name, link.data(), link.size());
    if (n > 0 && std::string_view(link.data(), static_cast<std::size_t>(n)) == target) {
      return true;
    }
  }
  return false;
}

// The process holding socket `inode`: found by the descriptors each process holds, as
// ss(8) and fuser(1) find it; the kernel keeps no way back from a socket to its processes.
// Only processes of `uid` can hold it (a socket passed to another user's process is not
// looked for); the newest are looked at first, as a client is most often younger than the
// daemons around it; and the scan gives up past its limits.
std::optional<std::uint32_t> holder_of(const Owner& owner) {
  std::vector<std::uint32_t> pids;
  {
    UniqueDir proc(::opendir("/proc"));
    if (!proc) {
      return std::nullopt;
    }
    while (const dirent* entry = ::readdir(proc.get())) {
      if (const std::optional<std::uint32_t> pid = parse_pid(entry->d_name)) {
        pids.push_back(*pid);
      }
    }
  }
  std::sort(pids.begin(), pids.end(), std::greater<>());
  if (pids.size() > PEER_SCAN_PROCESS_LIMIT) {
    pids.resize(PEER_SCAN_PROCESS_LIMIT);
  }
  const std::string target = "socket:[" + std::to_string(owner.inode) + "]";
  std::size_t descriptors = PEER_SCAN_DESCRIPTOR_LIMIT;
  for (const std::uint32_t pid : pids) {
    if (descriptors == 0) {
      return std::nullopt;
    }
    const std::string folder = "/proc/" + std::to_string(pid);
    UniqueFd process(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!process || ::fstat(process.get(), &st) != 0 || st.st_uid != owner.uid) {
      continue;
    }
    if (holds(process.get(), target, descriptors)) {
      return pid;
    }
  }
  return std::nullopt;
}

std::string executable_of(std::uint32_t pid) {
  std::array<char, 4096> path;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Requester loopback_peer(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  Requester requester;
  // The client's socket is the one whose own address is our peer's, and whose peer is us.
  const std::optional<Owner> owner = socket_owner(remote, local);
  if (!owner) {
    return requester;
  }
  requester.uid = owner->uid;
  if (owner->inode == 0) {
    return requester;  // closed on the client's side already: no process holds it
  }
  requester.pid = holder_of(*owner);
  if (requester.pid) {
    requester.program = executable_of(*requester.pid);
  }
  return requester;
}

}  // namespace tamber::platform
