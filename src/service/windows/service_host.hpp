// The service host: what the control manager calls, from the service table to the single
// status report. The logic here is the same on Windows and in the POSIX stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::service_host {

inline constexpr std::string_view SERVICE_NAME = "TamberHelperService";
// Start-up failures after which the service ends without serving. The Win32 service says
// nothing of the first two and reports the others as stopped with the system's error code;
// the Linux port ends with an exit code of its own for the token and the port
// (control_manager.hpp).
enum class StartupFailure { no_token, no_runtime, cannot_listen, too_few_descriptors };

struct StartupError {
  StartupFailure failure;
  Error error;
};

// The body of the service main routine, given the service arguments the control manager
// passed: the token from them or else from the process command line, then the runtime and
// the run routine. Returns only when the run routine has ended, or why it never started (the
// error of the process command line's token, when neither list gave one); the service
// itself reports neither.
std::optional<StartupError> run_service_main(
    const std::vector<platform::OsString>& service_arguments);

// What the control handler does with a control code. Stop ends the process; interrogate
// is answered NO_ERROR; everything else ERROR_CALL_NOT_IMPLEMENTED.
enum class ControlAnswer { exit_process, no_error, not_implemented };
ControlAnswer answer_control(std::uint32_t control_code);

// What both control handlers (Win32 and the POSIX stand-in) do: a stop ends the process at
// once with exit code 0 (the Win32 handler reports the service stopped just before); every
// other code gets its result.
std::uint32_t handle_control(std::uint32_t control_code);

// The control codes the service knows, by their Win32 values. Scoped names, so that the
// macros of <winsvc.h> (SERVICE_CONTROL_STOP and the rest) cannot collide with them.
enum class ControlCode : std::uint32_t { stop = 1, interrogate = 4, paramchange = 6 };

// What a control handler returns: a Win32 error code.
enum class ControlResult : std::uint32_t { no_error = 0, call_not_implemented = 120 };

}  // namespace tamber::service_host
