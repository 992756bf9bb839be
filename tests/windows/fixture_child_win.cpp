// The child program of the Windows end-to-end tests. On standard error it writes
//   "argc N"            N being the number of arguments after the program name,
//   "arg <escaped>"     once for each of them (UTF-8; bytes outside printable ASCII, and '\',
//                       written as \xHH),
//   "pid <id>"          its own process id,
//   "module <path>"     its own module path (GetModuleFileNameW), escaped the same way,
//   "crlf line"         ended by CR LF, which capture must cut like a plain LF;
// then it waits until it is terminated. Its arguments come from the C runtime's standard
// splitting of the command line, as any Windows program's do.
//
// With the one argument "!spawn-helper" it also starts a helper, a copy of itself with the
// argument "!helper" that shares its standard error, and writes "helper <id>" (0 when it could
// not be started). The helper writes "helper tick" every 50 ms until it is terminated.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "fixtures/escape.hpp"

namespace {

using tamber::fixtures::escape;

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) {
    return {};
  }
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

void write_error(std::string_view bytes) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  while (!bytes.empty() &&
         ::WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written > 0) {
    bytes.remove_prefix(written);
  }
}

[[noreturn]] void run_helper() {
  for (;;) {
    write_error("helper tick\n");
    ::Sleep(50);
  }
}

// Starts the helper with this process's standard handles; its id, or 0.
DWORD start_helper() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length == MAX_PATH) {
    return 0;
  }
  std::wstring command_line = L"\"" + std::wstring(self, length) + L"\" !helper";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return 0;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return info.dwProcessId;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc == 2 ? argv[1] : L"";
  if (mode == L"!helper") {
    run_helper();
  }
  std::string report = "argc " + std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) {
    report += "arg " + escape(utf8(argv[i])) + "\n";
  }
  report += "pid " + std::to_string(::GetCurrentProcessId()) + "\n";
  std::wstring module(32768, L'\0');
  module.resize(::GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size())));
  report += "module " + escape(utf8(module.c_str())) + "\n";
  report += "crlf line\r\n";
  write_error(report);
  if (mode == L"!spawn-helper") {
    write_error("helper " + std::to_string(start_helper()) + "\n");
  }
  for (;;) {
    ::Sleep(INFINITE);
  }
}
