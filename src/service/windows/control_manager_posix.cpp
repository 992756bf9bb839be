// The stand-in control manager for POSIX systems. It plays the part Windows' control
// manager plays for the service: it starts the service main routine on a thread of its own
// with the service name as its only argument, and turns signals on the main thread into
// control requests (SIGTERM and SIGINT are stop, SIGHUP a parameter change). The status
// report is recorded and, under systemd with NOTIFY_SOCKET, sent as READY=1.
//
// The signals arrive through a signalfd and the end of the service main routine through an
// eventfd of our own, so no signal sent from outside can pass for that end.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/exit.hpp"
#include "platform/handle.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/system_error.hpp"
#include "service/windows/control_manager.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service {
namespace {

// Signals that mean nothing to the service: without this, the user signals would end it
// (their default action) and SIGPIPE too. Children get the default dispositions back.
constexpr int IGNORED_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGPIPE};

DispatchError os_dispatch_error(int code) {
  return DispatchError{DispatchError::Kind::winapi, code, platform::system_error_text(code)};
}

// Waits for the next control signal or for the end of the service main routine. Returns the
// signal, or 0 for that end.
int next_event(int signal_fd, int returned_fd) {
  for (;;) {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {returned_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;  // EINTR; nothing else can fail with valid descriptors
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return 0;
    }
    signalfd_siginfo info{};
    if ((fds[0].revents & POLLIN) != 0 && ::read(signal_fd, &info, sizeof info) == sizeof info) {
      return static_cast<int>(info.ssi_signo);
    }
  }
}

std::atomic<bool> reported_running{false};

std::uint32_t control_handler(std::uint32_t control, std::uint32_t /*event_type*/,
                              void* /*event_data*/, void* /*context*/) {
  return handle_control(control);
}

void notify_systemd_ready() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || path[0] == '\0') {
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  if (length >= sizeof address.sun_path) {
    return;
  }
  std::memcpy(address.sun_path, path, length);
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // abstract namespace
  }
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return;
  }
  constexpr char READY[] = "READY=1";
  (void)::sendto(fd.get(), READY, sizeof READY - 1, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

}  // namespace

std::optional<DispatchError> run_dispatcher() {
  // Every connection takes a descriptor, and the usual soft limit of 1024 is far below what
  // the system allows: raise it before any thread runs. The programs the service launches get
  // the old limit back. Where it cannot be raised, the service runs with the limit it has.
  (void)platform::raise_open_file_limit();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int s : IGNORED_SIGNALS) {
    if (::sigaction(s, &ignore, nullptr) != 0) {
      return os_dispatch_error(errno);
    }
  }
  // The control signals are blocked in every thread (the service main thread and the
  // runtime's workers inherit this mask) and read from the signalfd on this one.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    sigaddset(&signals, s);
  }
  if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return os_dispatch_error(rc);
  }
  const platform::UniqueFd signal_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
  if (!signal_fd) {
    return os_dispatch_error(errno);
  }
  const platform::UniqueFd returned_fd(::eventfd(0, EFD_CLOEXEC));
  if (!returned_fd) {
    return os_dispatch_error(errno);
  }

  try {
    // The descriptor outlives the thread: this function never returns once it runs.
    std::thread([fd = returned_fd.get()] {
      run_service_main({platform::OsString(SERVICE_NAME)});
      const std::uint64_t one = 1;
      (void)::write(fd, &one, sizeof one);
    }).detach();
  } catch (const std::system_error& e) {
    return DispatchError{DispatchError::Kind::winapi, e.code().value(), e.what()};
  }

  while (const int received = next_event(signal_fd.get(), returned_fd.get())) {
    const ControlCode control = received == SIGHUP ? ControlCode::paramchange : ControlCode::stop;
    (void)control_handler(static_cast<std::uint32_t>(control), 0, nullptr, nullptr);
  }

  // A control manager notes a service that ended on its own; so does this one.
  if (!reported_running.load()) {
    static constexpr char MESSAGE[] =
        "TamberHelperService ended without starting: no readable, non-empty token file was "
        "given with --auth-token-file\n";
    (void)::write(STDERR_FILENO, MESSAGE, sizeof MESSAGE - 1);
  }
  platform::exit_process(1);
}

Result<StatusHandle> register_control_handler() {
  return StatusHandle(nullptr);
}

Result<void> report_running(const StatusHandle& /*handle*/) {
  reported_running.store(true);
  notify_systemd_ready();
  return {};
}

void report_stopped(const StatusHandle& /*handle*/, std::uint32_t win32_exit_code,
                    const std::string& reason) {
  const std::string line = "TamberHelperService stopped (exit code " +
                           std::to_string(win32_exit_code) + "): " + reason + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tamber::service
