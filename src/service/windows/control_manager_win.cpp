// The service's side of the Win32 service control manager: the service table handed to
// the dispatcher, the service main entry, the HandlerEx callback and the status reports.
#include "platform/handle.hpp"

#include <winsvc.h>

#include <atomic>
#include <vector>

#include "platform/audit.hpp"
#include "platform/os_string.hpp"
#include "platform/system_error.hpp"
#include "service/windows/control_manager.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service_host {

static_assert(static_cast<DWORD>(ControlCode::stop) == SERVICE_CONTROL_STOP);
static_assert(static_cast<DWORD>(ControlCode::interrogate) == SERVICE_CONTROL_INTERROGATE);
static_assert(static_cast<DWORD>(ControlCode::paramchange) == SERVICE_CONTROL_PARAMCHANGE);
static_assert(static_cast<DWORD>(ControlResult::no_error) == NO_ERROR);
static_assert(static_cast<DWORD>(ControlResult::call_not_implemented) ==
              ERROR_CALL_NOT_IMPLEMENTED);

namespace {

// The registration's status handle, for the stopped report of a stop request. Set once, before
// the running report; a stop cannot arrive before the handler is registered, and one arriving
// between the registration and the store finds no handle and ends the process unreported.
std::atomic<SERVICE_STATUS_HANDLE> registered_status{nullptr};

// Tells the control manager that the service has stopped as asked (exit code 0), so that it
// records a stop and not an unexpected end, and its recovery actions are kept for real crashes.
void report_stopped_on_request() {
  const SERVICE_STATUS_HANDLE handle = registered_status.load();
  if (handle == nullptr) {
    return;
  }
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = NO_ERROR;
  (void)::SetServiceStatus(handle, &status);
}

// Called by the control manager on the thread inside the dispatcher call. It takes no lock:
// a stop reports the service stopped, then ends the process on the spot, connections cut and
// the child left running.
DWORD WINAPI control_handler(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/,
                             LPVOID /*context*/) {
  if (answer_control(control) == ControlAnswer::exit_process) {
    report_stopped_on_request();
  }
  return handle_control(control);
}

// Called by the control manager on a thread of its own, with the service name first and
// then the arguments of the start request.
void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  std::vector<platform::OsString> arguments;
  if (argv != nullptr) {
    arguments.reserve(argc);
    for (DWORD i = 0; i < argc; ++i) {
      arguments.emplace_back(argv[i] != nullptr ? argv[i] : L"");
    }
  }
  // A service that cannot start says nothing: no status is ever reported.
  (void)run_service_main(arguments);
}

}  // namespace

std::optional<DispatchError> run_dispatcher() {
  platform::OsString name = platform::from_text(SERVICE_NAME);
  if (name.find(L'\0') != platform::OsString::npos) {
    return DispatchError{DispatchError::Kind::argument_has_nul_byte, 0, "service name"};
  }
  // The table and the name it points to live until the dispatcher call has returned.
  SERVICE_TABLE_ENTRYW table[2] = {
      {name.data(), &service_main},
      {nullptr, nullptr},
  };
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    return DispatchError{DispatchError::Kind::winapi, code, platform::system_error_text(code)};
  }
  return std::nullopt;
}

Result<StatusHandle> register_control_handler() {
  const platform::OsString name = platform::from_text(SERVICE_NAME);
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(name.c_str(), &control_handler, nullptr);
  if (handle == nullptr) {
    return platform::last_os_error();
  }
  registered_status.store(handle);
  return StatusHandle(reinterpret_cast<void*>(handle));
}

Result<void> report_running(const StatusHandle& handle) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  if (!::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle.native()), &status)) {
    return platform::last_os_error();
  }
  return {};
}

void report_listening(const StatusHandle& /*handle*/) {}

void report_stopped(const StatusHandle& handle, std::uint32_t win32_exit_code,
                    bool /*listening_failed*/, const std::string& reason) {
  // A service has no standard error anyone reads: the exit code is what the control manager
  // records and shows (sc query), and what its recovery settings act on, and the reason goes
  // to the event log with the administrators' other records.
  platform::write_audit(platform::AuditLevel::error, "TamberHelperService stopped: " + reason);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = win32_exit_code;
  (void)::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle.native()), &status);
}

int startup_exit_code(StartupFailure /*failure*/) {
  return 1;
}

}  // namespace tamber::service_host
