// The stand-in control manager for POSIX systems. It plays the part Windows' control
// manager plays for the service: it starts the service main routine on a thread of its own
// with the service name as its only argument, and turns signals on the main thread into
// control requests (SIGTERM and SIGINT are stop, SIGHUP a parameter change). The status
// report is recorded. Under systemd (NOTIFY_SOCKET) it says READY=1 once the listener accepts
// connections, which the defined status report precedes, STOPPING=1 at a stop, and a STATUS=
// line for a person reading `systemctl status`.
//
// The signals arrive through a signalfd and the end of the service main routine through an
// eventfd of our own, so no signal sent from outside can pass for that end.
//
// Before anything else it connects to the output drain (platform/output_drain_linux.hpp), or
// starts one, so that a program the service started keeps a reader of its standard error after
// the service ends, and the next instance can take that program back. The same executable,
// started by the service as "tamber-drain", is the drain.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audit.hpp"
#include "platform/command_line.hpp"
#include "platform/exit.hpp"
#include "platform/handle.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/output_drain_linux.hpp"
#include "platform/standard_error.hpp"
#include "platform/system_error.hpp"
#include "service/hub/control_api/server.hpp"
#include "service/windows/command_line_usage.hpp"
#include "service/windows/control_manager.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service_host {
namespace {

// Signals that mean nothing to the service: without this, the user signals would end it
// (their default action) and SIGPIPE too. Children get the default dispositions back.
constexpr int IGNORED_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGPIPE};

// Exit codes of the start-up failures, from the BSD set that systemd names in its status
// (status=78/CONFIG, status=69/UNAVAILABLE); the unit does not restart from them. A runtime
// that cannot start ends with 1, as any other failure.
constexpr int EXIT_NO_TOKEN = 78;       // EX_CONFIG: no readable, non-empty token file
constexpr int EXIT_CANNOT_LISTEN = 69;  // EX_UNAVAILABLE: the port cannot be bound
constexpr int EXIT_STARTUP_FAILED = 1;
constexpr int EXIT_USAGE = 64;  // EX_USAGE: an unknown option or an unexpected argument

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

std::string listen_address_text() {
  return control_api::LISTEN_ADDR.address().to_string() + ":" +
         std::to_string(control_api::LISTEN_ADDR.port());
}

// One message to systemd's notification socket, when the service runs under it; nothing
// otherwise. Lines of "NAME=value", as sd_notify(3) takes them.
void notify_systemd(std::string_view message) {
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
  (void)::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

// The port this instance serves: that of the listening socket systemd passed (descriptor 3,
// by the LISTEN_PID/LISTEN_FDS protocol), else the fixed one. Read only: the server takes the
// socket over itself.
unsigned short served_port() {
  const char* listen_pid = std::getenv("LISTEN_PID");
  const char* listen_fds = std::getenv("LISTEN_FDS");
  if (listen_pid != nullptr && listen_fds != nullptr && std::to_string(::getpid()) == listen_pid &&
      std::atoi(listen_fds) >= 1) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(3, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
      return ntohs(address.sin_port);
    }
  }
  return control_api::LISTEN_ADDR.port();
}

// Tells the main thread that the service main routine has returned.
void signal_returned(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Set by the service main thread before it signals its end, read by the main thread after.
std::atomic<StartupError*> startup_error{nullptr};

}  // namespace

std::optional<DispatchError> run_dispatcher() {
  // The same executable serves as the output drain, started by the service itself.
  if (const std::vector<platform::OsString> args = platform::process_command_line();
      platform::is_output_drain_command_line(args)) {
    platform::run_output_drain(args);
  }
  // The command line first: --help and a mistyped option end here, before anything starts.
  if (const CommandLineCheck check = check_command_line(platform::process_command_line());
      check.verdict != CommandLineCheck::Verdict::run) {
    if (check.verdict == CommandLineCheck::Verdict::help) {
      const std::string help = command_line_help();
      const bool written =
          ::write(STDOUT_FILENO, help.data(), help.size()) == static_cast<ssize_t>(help.size());
      platform::exit_process(written ? 0 : EXIT_STARTUP_FAILED);
    }
    platform::write_standard_error("tamber-helper: " + check.problem + "; " +
                                   std::string(COMMAND_LINE_USAGE));
    platform::exit_process(EXIT_USAGE);
  }
  // Then, while this is the only thread: the listening socket that systemd's socket unit
  // passes, taken out of the environment before anything reads it and kept from every child
  // (the drain forked below closes it too). Started by hand, nothing is passed and the
  // service binds its address itself.
  if (Result<void> taken = control_api::take_system_listener(); !taken) {
    const std::string reason =
        "cannot listen on " + listen_address_text() + ": " + taken.error().describe();
    notify_systemd("STATUS=Not started: " + reason);
    platform::write_standard_error("TamberHelperService ended without starting: " + reason + "\n");
    platform::exit_process(EXIT_CANNOT_LISTEN);
  }
  // Every connection takes a descriptor, and the usual soft limit of 1024 is far below what
  // the system allows: raise it before any thread runs. The programs the service launches get
  // the old limit back. Where it cannot be raised, the service runs with the limit it has.
  (void)platform::raise_open_file_limit();
  // The drain an earlier instance used, or a new one, before any request is served: it holds
  // the child that instance left running, and every child's pipe from here on. Without one,
  // the service runs as before, and a child it started is ended by its next write to
  // standard error once the service is gone. One per port, so that services on different
  // ports never take each other's children.
  platform::install_output_drain(std::to_string(served_port()));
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
      if (std::optional<StartupError> failed =
              run_service_main({platform::OsString(SERVICE_NAME)})) {
        startup_error.store(new StartupError(std::move(*failed)));
      }
      signal_returned(fd);
    }).detach();
  } catch (const std::system_error& e) {
    return DispatchError{DispatchError::Kind::winapi, e.code().value(), e.what()};
  }

  while (const int received = next_event(signal_fd.get(), returned_fd.get())) {
    const ControlCode control = received == SIGHUP ? ControlCode::paramchange : ControlCode::stop;
    if (control == ControlCode::stop) {
      // The handler ends the process at once; systemd hears of the stop first.
      notify_systemd("STOPPING=1\nSTATUS=Stopping");
    }
    (void)control_handler(static_cast<std::uint32_t>(control), 0, nullptr, nullptr);
  }

  // A control manager notes a service that ended on its own; so does this one.
  if (const StartupError* failed = startup_error.load()) {
    const std::string reason = failed->failure == StartupFailure::no_token
                                   ? "no token (--auth-token-file FILE, a readable file that is "
                                     "not empty): " +
                                         failed->error.describe()
                                   : failed->error.describe();
    notify_systemd("STATUS=Not started: " + reason);
    // In the journal at error level, with the administrators' other records.
    platform::write_audit(platform::AuditLevel::error,
                          "TamberHelperService ended without starting: " + reason);
    platform::exit_process(startup_exit_code(failed->failure));
  }
  if (!reported_running.load()) {
    platform::write_audit(platform::AuditLevel::error,
                          "TamberHelperService ended without starting: its control handler "
                          "could not be registered");
  }
  platform::exit_process(EXIT_STARTUP_FAILED);
}

Result<StatusHandle> register_control_handler() {
  return StatusHandle(nullptr);
}

Result<void> report_running(const StatusHandle& /*handle*/) {
  reported_running.store(true);
  return {};
}

void report_listening(const StatusHandle& /*handle*/) {
  notify_systemd("READY=1\nSTATUS=Listening on " + listen_address_text());
}

void report_stopped(const StatusHandle& /*handle*/, std::uint32_t win32_exit_code,
                    bool listening_failed, const std::string& reason) {
  if (!listening_failed) {
    // The descriptor limit: no system call failed, and the reason says what to raise.
    notify_systemd("STATUS=Stopped: " + reason);
    platform::write_audit(platform::AuditLevel::error, "TamberHelperService stopped: " + reason);
    return;
  }
  const std::string what = "cannot listen on " + listen_address_text() + ": " + reason;
  notify_systemd("STATUS=Stopped: " + what);
  platform::write_audit(platform::AuditLevel::error, "TamberHelperService stopped: " + what +
                                                         " (os error " +
                                                         std::to_string(win32_exit_code) + ")");
}

int startup_exit_code(StartupFailure failure) {
  switch (failure) {
    case StartupFailure::no_token:
      return EXIT_NO_TOKEN;
    case StartupFailure::cannot_listen:
      return EXIT_CANNOT_LISTEN;
    case StartupFailure::no_runtime:
    case StartupFailure::too_few_descriptors:
      break;
  }
  return EXIT_STARTUP_FAILED;
}

}  // namespace tamber::service_host
