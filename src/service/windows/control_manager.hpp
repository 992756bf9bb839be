// The service's conversation with the control manager, behind one small interface: the
// Win32 service API on Windows, a stand-in on POSIX that runs the same logic in the foreground
// (signals become control requests; the status report goes to systemd when it listens).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "service/windows/dispatch_error.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service_host {

// Hands the one-entry service table to the control manager and stays inside that call for
// the life of the service. Control requests are delivered on the calling thread. Returns
// nothing when the dispatcher ran and has finished, else why it could not run.
std::optional<DispatchError> run_dispatcher();

// The registration the run routine makes before serving.
class StatusHandle {
 public:
  explicit StatusHandle(void* native) : native_(native) {}
  void* native() const { return native_; }

 private:
  void* native_;
};

// Registers the control handler under SERVICE_NAME.
Result<StatusHandle> register_control_handler();

// The running report: own process, running, accepting stop only. (A stop request is reported
// as stopped, exit code 0, by the Win32 control handler itself, just before the process ends.)
Result<void> report_running(const StatusHandle& handle);

// Told once the listener accepts connections. The Win32 service has reported running already
// (before the bind, as its control manager is told); under systemd this is the readiness
// notification, so that "started" means the port answers.
void report_listening(const StatusHandle& handle);

// Reports the service stopped with a Win32 exit code: used only when the listener cannot be
// bound (`listening_failed`) or the descriptor limit leaves no room for connections, so that
// the control manager sees a failed service rather than one that serves nothing. `reason` is
// written to standard error where the service has one (POSIX), and to systemd's status line.
void report_stopped(const StatusHandle& handle, std::uint32_t win32_exit_code,
                    bool listening_failed, const std::string& reason);

// The process's exit code after a start-up failure: 1 for each on Windows, whose control
// manager is told otherwise; on Linux a code of its own for each, so that systemd shows what
// went wrong and the unit can decline to restart from a fault that a restart cannot mend.
int startup_exit_code(StartupFailure failure);

}  // namespace tamber::service_host
