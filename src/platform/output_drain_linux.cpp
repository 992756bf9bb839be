#include "platform/output_drain_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

// Read ends the drain holds at once at most. One child runs at a time; more are held only
// while a stopped child's escaped helpers keep its pipe open, or after concurrent starts.
constexpr int MAX_HELD = 1024;

// What the drain runs in: the forked copy of the service, which must not allocate or take a
// lock (another thread of the process it was forked from may have held one), so its state
// is static and its calls are plain system calls.
pollfd polled[MAX_HELD + 1];
char discarded[64 * 1024];

void close_all_but(int keep) {
  if (keep > 3) {
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), UINT_MAX, 0U);
}

// Receives one read end from the service. False once the service's side is gone.
bool receive(int socket, int& held) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return errno == EAGAIN;
  }
  if (n == 0) {
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      if (held < MAX_HELD) {
        polled[1 + held++] = pollfd{fd, 0, 0};
      } else {
        ::close(fd);
      }
    }
  }
  return true;
}

[[noreturn]] void run_drain(int socket) {
  int held = 0;
  bool service_alive = true;
  for (;;) {
    if (!service_alive && held == 0) {
      ::_exit(0);
    }
    // Slot 0 is the service's socket while it lives; a negative descriptor is skipped.
    polled[0] = pollfd{service_alive ? socket : -1, POLLIN, 0};
    for (int i = 1; i <= held; ++i) {
      // While the service lives, nothing is read: only the end of the pipe's writers (POLLHUP,
      // which poll reports whatever is asked) is watched for.
      polled[i].events = service_alive ? 0 : POLLIN;
      polled[i].revents = 0;
    }
    if (::poll(polled, static_cast<nfds_t>(held + 1), -1) < 0) {
      continue;  // EINTR; the descriptors are valid
    }
    if (polled[0].revents != 0) {
      // The socket reports its end only once every message queued before it was taken.
      service_alive = receive(socket, held);
      if (!service_alive) {
        ::close(socket);
      }
    }
    for (int i = 1; i <= held;) {
      const short events = polled[i].revents;
      bool done = false;
      if ((events & POLLNVAL) != 0) {
        done = true;
      } else if (service_alive) {
        done = (events & (POLLHUP | POLLERR)) != 0;
      } else if (events != 0) {
        const ssize_t n = ::read(polled[i].fd, discarded, sizeof discarded);
        done = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (done) {
        ::close(polled[i].fd);
        polled[i] = polled[held--];
      } else {
        ++i;
      }
    }
  }
}

// The drain's own set-up, in the grandchild: detached from the service's session and
// terminal, holding nothing of the service but its socket.
[[noreturn]] void become_drain(int socket) {
  ::setsid();
  ::prctl(PR_SET_NAME, "tamber-drain", 0, 0, 0);
  if (::chdir("/") != 0) {
    // The service's directory stays in use by the drain; nothing else changes.
  }
  // No standard stream of the service stays open here: whoever waits for its end (a
  // terminal, a test, the journal's stream) must not wait for the drain too.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  close_all_but(socket);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const pid_t self = ::getpid();
  if (::send(socket, &self, sizeof self, MSG_NOSIGNAL) != sizeof self) {
    ::_exit(1);
  }
  run_drain(socket);
}

std::atomic<const OutputDrain*> installed{nullptr};

}  // namespace

Result<OutputDrain> OutputDrain::start() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return last_os_error();
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // Above the standard descriptors, which the drain points at /dev/null.
  auto moved = above_standard(std::move(theirs));
  if (!moved) {
    return std::move(moved).error();
  }
  theirs = std::move(moved).value();
  // Forked twice, so that the drain is no child of the service: nobody has to wait for it,
  // and it does not count among the processes the service started.
  const pid_t middle = ::fork();
  if (middle < 0) {
    return last_os_error();
  }
  if (middle == 0) {
    if (::fork() == 0) {
      become_drain(theirs.get());
    }
    ::_exit(0);
  }
  theirs = UniqueFd();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) {
      return last_os_error();
    }
  }
  // The drain says who it is first; its socket closes unsaid when it could not start.
  pid_t pid = -1;
  ssize_t n;
  do {
    n = ::recv(ours.get(), &pid, sizeof pid, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return last_os_error();
  }
  if (n != sizeof pid) {
    return Error("the output drain did not start");
  }
  return OutputDrain(std::move(ours), pid);
}

Result<void> OutputDrain::keep(const PipeReader& read_end) const {
  const int fd = static_cast<int>(read_end.native());
  char byte = 'k';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    if (::sendmsg(socket_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
      return {};
    }
    if (errno != EINTR) {
      return last_os_error();
    }
  }
}

void install_output_drain(OutputDrain drain) {
  // Kept for the life of the process: its socket closes only with the process.
  installed.store(new OutputDrain(std::move(drain)));
}

void keep_after_exit(const PipeReader& read_end) {
  if (const OutputDrain* drain = installed.load()) {
    (void)drain->keep(read_end);
  }
}

}  // namespace tamber::platform
