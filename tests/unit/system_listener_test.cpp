// Taking over the listening socket that systemd passes (LISTEN_PID, LISTEN_FDS): which values
// and which descriptors the service serves on, binds itself beside, or refuses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/handle.hpp"
#include "platform/socket.hpp"
#include "platform/socket_linux.hpp"
#include "support/case_name.hpp"

namespace tamber::platform {
namespace {

using boost::asio::ip::tcp;

// What sits at the descriptor the variables pass.
enum class Fixture {
  listening,            // TCP, IPv4, 127.0.0.1 on a port of its own, listening
  listening_elsewhere,  // the same on 127.0.0.2, another loopback address
  bound_not_listening,
  udp,
  unix_stream,  // an AF_UNIX socket, listening
  ipv6,         // TCP on ::1, listening
  pipe,
  closed,  // a number nothing is open under
};

// A descriptor made as `fixture` says, with the address the service would expect: the
// fixture's own port on 127.0.0.1, so that only the address or the kind can be wrong.
struct Made {
  UniqueFd fd;
  UniqueFd other_end;  // a pipe's write end
  int number = -1;     // the descriptor the variables pass
  tcp::endpoint expected{boost::asio::ip::make_address_v4("127.0.0.1"), 47890};
};

unsigned short bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

UniqueFd inet_socket(int type, in_addr_t address, bool listen) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  return fd;
}

Made make(Fixture fixture) {
  Made made;
  switch (fixture) {
    case Fixture::listening:
      made.fd = inet_socket(SOCK_STREAM, INADDR_LOOPBACK, true);
      break;
    case Fixture::listening_elsewhere:
      made.fd = inet_socket(SOCK_STREAM, INADDR_LOOPBACK + 1, true);
      break;
    case Fixture::bound_not_listening:
      made.fd = inet_socket(SOCK_STREAM, INADDR_LOOPBACK, false);
      break;
    case Fixture::udp:
      made.fd = inet_socket(SOCK_DGRAM, INADDR_LOOPBACK, false);
      break;
    case Fixture::unix_stream: {
      made.fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un at{};
      at.sun_family = AF_UNIX;  // an autobound abstract name
      EXPECT_EQ(::bind(made.fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(sa_family_t)),
                0);
      EXPECT_EQ(::listen(made.fd.get(), 4), 0);
      made.number = made.fd.get();
      return made;
    }
    case Fixture::ipv6: {
      made.fd = UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in6 at{};
      at.sin6_family = AF_INET6;
      at.sin6_addr = in6addr_loopback;
      made.number = made.fd.get();
      if (::bind(made.fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        made.fd = UniqueFd();  // no IPv6 here: the case is skipped
        return made;
      }
      EXPECT_EQ(::listen(made.fd.get(), 4), 0);
      break;
    }
    case Fixture::pipe: {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      made.fd = UniqueFd(ends[0]);
      made.other_end = UniqueFd(ends[1]);
      made.number = made.fd.get();
      return made;
    }
    case Fixture::closed: {
      // The number of a descriptor just closed: free until this test opens another.
      made.number = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get();
      return made;
    }
  }
  made.number = made.fd.get();
  made.expected.port(bound_port(made.fd.get()));
  return made;
}

enum class Pid { own, other, none, text };
enum class Outcome { taken, bind_itself, refused };

struct Case {
  const char* name;
  Pid pid;
  const char* pid_text;  // LISTEN_PID for Pid::text
  const char* listen_fds;
  Fixture fixture;
  int port_offset;  // added to the expected port: a listener on the wrong port
  Outcome outcome;
  const char* says;  // part of the refusal's text
};

class PassedListenerTest : public ::testing::TestWithParam<Case> {};

TEST_P(PassedListenerTest, ServesOnlyOnTheListenerItWasMeantToHave) {
  const Case& c = GetParam();
  Made made = make(c.fixture);
  if (c.fixture == Fixture::ipv6 && !made.fd) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  const int fd = made.number;
  tcp::endpoint expected = made.expected;
  expected.port(static_cast<unsigned short>(expected.port() + c.port_offset));
  const std::string own = std::to_string(::getpid());
  const std::string other = std::to_string(::getpid() + 1);
  const char* listen_pid = c.pid == Pid::own     ? own.c_str()
                           : c.pid == Pid::other ? other.c_str()
                           : c.pid == Pid::text  ? c.pid_text
                                                 : nullptr;

  Result<std::optional<int>> passed =
      passed_listener(listen_pid, c.listen_fds, ::getpid(), fd, expected);

  switch (c.outcome) {
    case Outcome::taken:
      ASSERT_TRUE(passed) << passed.error().describe();
      EXPECT_EQ(passed.value(), std::optional<int>(fd));
      break;
    case Outcome::bind_itself:
      ASSERT_TRUE(passed) << passed.error().describe();
      EXPECT_EQ(passed.value(), std::nullopt);
      break;
    case Outcome::refused:
      ASSERT_FALSE(passed) << "served on descriptor " << fd;
      EXPECT_NE(passed.error().describe().find(c.says), std::string::npos)
          << passed.error().describe();
      break;
  }
}

// clang-format off
const Case CASES[] = {
  {"RightPidOneListenerOnItsAddress", Pid::own, nullptr, "1", Fixture::listening, 0, Outcome::taken, ""},
  {"NoVariablesBindsItself", Pid::none, nullptr, nullptr, Fixture::listening, 0, Outcome::bind_itself, ""},
  {"NoPidBindsItselfWhateverTheCount", Pid::none, nullptr, "1", Fixture::listening, 0, Outcome::bind_itself, ""},
  // Inherited from a process that started this one: not meant for it, whatever is at 3.
  {"WrongPidBindsItself", Pid::other, nullptr, "1", Fixture::listening, 0, Outcome::bind_itself, ""},
  {"WrongPidEvenWithAPipeThere", Pid::other, nullptr, "1", Fixture::pipe, 0, Outcome::bind_itself, ""},
  {"PidNotANumber", Pid::text, "12x", "1", Fixture::listening, 0, Outcome::refused, "LISTEN_PID is not a process id"},
  {"PidEmpty", Pid::text, "", "1", Fixture::listening, 0, Outcome::refused, "LISTEN_PID is not a process id"},
  {"RightPidNoCount", Pid::own, nullptr, nullptr, Fixture::listening, 0, Outcome::refused, "LISTEN_FDS is not set"},
  {"TwoSockets", Pid::own, nullptr, "2", Fixture::listening, 0, Outcome::refused, "exactly one socket"},
  {"NoSockets", Pid::own, nullptr, "0", Fixture::listening, 0, Outcome::refused, "exactly one socket"},
  {"CountNotANumber", Pid::own, nullptr, "one", Fixture::listening, 0, Outcome::refused, "exactly one socket"},
  {"FdNotOpen", Pid::own, nullptr, "1", Fixture::closed, 0, Outcome::refused, "is not open"},
  {"FdNotASocket", Pid::own, nullptr, "1", Fixture::pipe, 0, Outcome::refused, "is not a socket"},
  {"DatagramSocket", Pid::own, nullptr, "1", Fixture::udp, 0, Outcome::refused, "not a TCP socket over IPv4"},
  {"UnixSocket", Pid::own, nullptr, "1", Fixture::unix_stream, 0, Outcome::refused, "not a TCP socket over IPv4"},
  {"Ipv6Socket", Pid::own, nullptr, "1", Fixture::ipv6, 0, Outcome::refused, "not a TCP socket over IPv4"},
  {"NotListening", Pid::own, nullptr, "1", Fixture::bound_not_listening, 0, Outcome::refused, "is not listening"},
  {"WrongPort", Pid::own, nullptr, "1", Fixture::listening, 1, Outcome::refused, ", not 127.0.0.1:"},
  {"AnotherAddress", Pid::own, nullptr, "1", Fixture::listening_elsewhere, 0, Outcome::refused, "is bound to 127.0.0.2:"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, PassedListenerTest, ::testing::ValuesIn(CASES),
                         tamber::test_support::CaseName{});

// The whole take-over as the service does it at start-up: descriptor 3, the variables of the
// process's own environment taken out, the socket no longer inherited.
class TakeListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the test runner left at 3 is kept aside and put back.
    if (::fcntl(SYSTEM_LISTENER_FD, F_GETFD) >= 0) {
      saved_ = UniqueFd(::fcntl(SYSTEM_LISTENER_FD, F_DUPFD_CLOEXEC, 10));
      ASSERT_TRUE(saved_);
    }
  }
  void TearDown() override {
    if (saved_) {
      ::dup2(saved_.get(), SYSTEM_LISTENER_FD);
    } else {
      ::close(SYSTEM_LISTENER_FD);
    }
    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
      ::unsetenv(name);
    }
  }
  // Puts `made`'s socket at 3 as systemd hands it over: inheritable, the fixture's own
  // descriptor moved clear of 3 first when it got that number.
  static void pass_at_three(Made& made) {
    if (made.fd.get() == SYSTEM_LISTENER_FD) {
      made.fd = UniqueFd(::fcntl(made.fd.get(), F_DUPFD_CLOEXEC, 10));
    }
    ASSERT_EQ(::dup2(made.fd.get(), SYSTEM_LISTENER_FD), SYSTEM_LISTENER_FD);
    ASSERT_EQ(::fcntl(SYSTEM_LISTENER_FD, F_GETFD) & FD_CLOEXEC, 0);
  }
  UniqueFd saved_;
};

TEST_F(TakeListenerTest, TakesDescriptorThreeClearsTheVariablesAndKeepsItFromChildren) {
  Made made = make(Fixture::listening);
  pass_at_three(made);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "tamber-helper.socket", 1);

  Result<std::optional<ListenerSocket>> taken = take_listener_from_system(made.expected);

  ASSERT_TRUE(taken) << taken.error().describe();
  ASSERT_TRUE(taken->has_value());
  ListenerSocket socket = std::move(**taken);
  EXPECT_EQ(socket.get(), SYSTEM_LISTENER_FD);
  EXPECT_NE(::fcntl(socket.get(), F_GETFD) & FD_CLOEXEC, 0) << "a child would inherit the port";
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name << " is left for a child to read";
  }
  (void)socket.release();  // TearDown closes 3
}

TEST_F(TakeListenerTest, ARefusedSocketClearsTheVariablesToo) {
  Made made = make(Fixture::listening);
  pass_at_three(made);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);

  // Listening on another port than the one the service is for.
  Result<std::optional<ListenerSocket>> taken = take_listener_from_system(tcp::endpoint(
      made.expected.address(), static_cast<unsigned short>(made.expected.port() + 1)));

  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().describe().find("the socket systemd passed is not the service's"),
            std::string::npos)
      << taken.error().describe();
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
}

TEST_F(TakeListenerTest, NothingPassedNothingTaken) {
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  Result<std::optional<ListenerSocket>> taken = take_listener_from_system(
      tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 47890));
  ASSERT_TRUE(taken) << taken.error().describe();
  EXPECT_FALSE(taken->has_value());
}

}  // namespace
}  // namespace tamber::platform
