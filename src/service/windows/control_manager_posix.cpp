// The stand-in control manager for POSIX systems. It plays the part Windows' control
// manager plays for the service: it starts the service main routine on a thread of its own
// with the service name as its only argument, and turns signals on the main thread into
// control requests (SIGTERM and SIGINT are stop, SIGHUP a parameter change). The status
// report is recorded and, under systemd with NOTIFY_SOCKET, sent as READY=1.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/exit.hpp"
#include "platform/handle.hpp"
#include "platform/system_error.hpp"
#include "service/windows/control_manager.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service {
namespace {

// Sent by the service main thread to the main thread when the service main routine returns.
constexpr int SERVICE_MAIN_RETURNED = SIGUSR1;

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
  // Signals are taken synchronously on this thread; every other thread, the service main
  // thread and the runtime's workers, inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SERVICE_MAIN_RETURNED}) {
    sigaddset(&signals, s);
  }
  if (const int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return DispatchError{DispatchError::Kind::winapi, rc, platform::system_error_text(rc)};
  }

  const pthread_t dispatcher_thread = pthread_self();
  try {
    std::thread([dispatcher_thread] {
      run_service_main({platform::OsString(SERVICE_NAME)});
      pthread_kill(dispatcher_thread, SERVICE_MAIN_RETURNED);
    }).detach();
  } catch (const std::system_error& e) {
    return DispatchError{DispatchError::Kind::winapi, e.code().value(), e.what()};
  }

  for (;;) {
    int received = 0;
    if (sigwait(&signals, &received) != 0) {
      continue;
    }
    if (received == SERVICE_MAIN_RETURNED) {
      break;
    }
    const std::uint32_t control =
        received == SIGHUP ? SERVICE_CONTROL_PARAMCHANGE : SERVICE_CONTROL_STOP;
    (void)control_handler(control, 0, nullptr, nullptr);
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
