// A small Windows tool for the end-to-end tests, run under Wine next to the service:
//   probe service-pid NAME     prints the process id of the running service NAME
//   probe watch PID MS         opens process PID, prints "watching", then waits at most MS
//                              milliseconds for it to end and prints "exit <code>", or
//                              "still running"
//   probe alive PID            prints "running" or "ended"
//   probe sddl PATH            prints the owner and the DACL of the file or folder PATH, as
//                              read back with GetNamedSecurityInfoW, in SDDL ("O:BAD:P(A;;FA;;;SY)
//                              ..."); Wine stores ACLs though it does not enforce them
//   probe recovery NAME        prints the recovery actions of the service NAME as read back
//                              with QueryServiceConfig2W: "reset <seconds>" and then
//                              "<restart|reboot|run|none> <delay ms>" for each action, on one line
// It exits with 0 when it could do what was asked, 2 otherwise.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fail(const char* what) {
  std::printf("error %s %lu\n", what, ::GetLastError());
  std::fflush(stdout);
  return 2;
}

int service_pid(const wchar_t* name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    return fail("OpenSCManagerW");
  }
  SC_HANDLE service = ::OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    return fail("OpenServiceW");
  }
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    return fail("QueryServiceStatusEx");
  }
  std::printf("%lu\n", status.dwProcessId);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return status.dwProcessId != 0 ? 0 : 2;
}

int watch(DWORD pid, DWORD millis) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    return fail("OpenProcess");
  }
  std::printf("watching\n");
  std::fflush(stdout);
  if (::WaitForSingleObject(process, millis) != WAIT_OBJECT_0) {
    std::printf("still running\n");
    return 0;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return fail("GetExitCodeProcess");
  }
  std::printf("exit %lu\n", code);
  return 0;
}

int alive(DWORD pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    std::printf("ended\n");
    return 0;
  }
  std::printf(::WaitForSingleObject(process, 0) == WAIT_TIMEOUT ? "running\n" : "ended\n");
  return 0;
}

int sddl(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetNamedSecurityInfoW(
      path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
      nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    ::SetLastError(status);
    return fail("GetNamedSecurityInfoW");
  }
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          &text, nullptr)) {
    return fail("ConvertSecurityDescriptorToStringSecurityDescriptorW");
  }
  // SDDL is ASCII.
  std::string line;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    line += *c < 0x80 ? static_cast<char>(*c) : '?';
  }
  std::printf("%s\n", line.c_str());
  ::LocalFree(text);
  ::LocalFree(descriptor);
  return 0;
}

int recovery(const wchar_t* name) {
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    return fail("OpenSCManagerW");
  }
  SC_HANDLE service = ::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    return fail("OpenServiceW");
  }
  DWORD needed = 0;
  ::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
  std::string buffer(needed + sizeof(SERVICE_FAILURE_ACTIONSW), '\0');
  if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                              reinterpret_cast<BYTE*>(buffer.data()),
                              static_cast<DWORD>(buffer.size()), &needed)) {
    return fail("QueryServiceConfig2W");
  }
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::printf("reset %lu", actions->dwResetPeriod);
  for (DWORD i = 0; i < actions->cActions; ++i) {
    const SC_ACTION& action = actions->lpsaActions[i];
    const char* type = action.Type == SC_ACTION_RESTART       ? "restart"
                       : action.Type == SC_ACTION_REBOOT      ? "reboot"
                       : action.Type == SC_ACTION_RUN_COMMAND ? "run"
                                                              : "none";
    std::printf(" %s %lu", type, action.Delay);
  }
  std::printf("\n");
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"service-pid" && argc == 3) {
    return service_pid(argv[2]);
  }
  if (command == L"watch" && argc == 4) {
    return watch(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)),
                 static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
  }
  if (command == L"alive" && argc == 3) {
    return alive(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  }
  if (command == L"sddl" && argc == 3) {
    return sddl(argv[2]);
  }
  if (command == L"recovery" && argc == 3) {
    return recovery(argv[2]);
  }
  std::fprintf(stderr,
               "usage: probe service-pid NAME | watch PID MS | alive PID | sddl PATH | "
               "recovery NAME\n");
  return 2;
}
