// The real executable listens on 127.0.0.1:47890 and nowhere else: its only listening socket
// is that one, and connections to the port on every other address of the machine, other
// loopback addresses and [::1] included, are refused. The token shows in nothing it writes.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"
#include "support/service_process.hpp"

namespace tamber::test_support {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

constexpr const char* TOKEN = "listen-address-token-5ecret";

// Every address of this machine's interfaces, with IPv6 link-local ones scoped to theirs.
std::vector<asio::ip::address> machine_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr)
      continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      out.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
      out.push_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// The socket inodes among a process's open descriptors.
std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0)
      out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// "local address:port" (as /proc/net writes it) of every listening TCP socket in `inodes`.
std::vector<std::string> listeners(const std::set<std::string>& inodes) {
  std::vector<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0)  // 0A: LISTEN
        out.push_back(std::string(table) + " " + local);
    }
  }
  return out;
}

TEST(ListenAddress, OnlyTheIpv4LoopbackAddressIsBound) {
  const fs::path dir = fs::temp_directory_path() / ("tamber-listen-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "token") << TOKEN << "\n";
  for (int attempt = 0;; ++attempt) {
    ServiceProcess service({"--auth-token-file", (dir / "token").string()}, dir / "stderr");
    if (!service.wait_listening()) {
      // The port lies in Linux's range of ephemeral ports: an outgoing connection elsewhere
      // on the machine may hold it for a moment. Anything else is a failure.
      const std::string text = service.standard_error();
      ASSERT_NE(text.find("Address already in use"), std::string::npos) << text;
      ASSERT_LT(attempt, 5) << "the port stayed taken";
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }

    EXPECT_EQ(listeners(socket_inodes(service.pid())),
              std::vector<std::string>{"/proc/net/tcp 0100007F:BB12"});  // 127.0.0.1:47890

    std::vector<asio::ip::address> others = machine_addresses();
    others.push_back(asio::ip::make_address("127.0.0.2"));
    others.push_back(asio::ip::make_address("127.1.2.3"));
    others.push_back(asio::ip::make_address("::1"));
    for (const asio::ip::address& a : others) {
      if (a == asio::ip::make_address("127.0.0.1"))
        continue;
      EXPECT_FALSE(can_connect(a)) << a.to_string() << " accepted a connection";
    }

    // A wrong token, close to the right one, changes nothing of this.
    const auto reply = http1_once(SERVICE_PORT, with_token(Request{}, std::string(TOKEN) + "x"));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply->status, 401u);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
    break;
  }
  std::ifstream err(dir / "stderr");
  std::stringstream text;
  text << err.rdbuf();
  EXPECT_EQ(text.str().find(TOKEN), std::string::npos) << text.str();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamber::test_support
