// The child program of the Windows end-to-end tests. On standard error it writes
//   "argc N"            N being the number of arguments after the program name,
//   "arg <escaped>"     once for each of them (UTF-8; bytes outside printable ASCII, and '\',
//                       written as \xHH),
//   "pid <id>"          its own process id,
//   "module <path>"     its own module path (GetModuleFileNameW), escaped the same way,
//   "crlf line"         ended by CR LF, which capture must cut like a plain LF;
// then it waits until it is terminated. Its arguments come from the C runtime's standard
// splitting of the command line, as any Windows program's do.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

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

std::string escape(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 0x0f]);
    }
  }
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

}  // namespace

int wmain(int argc, wchar_t** argv) {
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
  for (;;) {
    ::Sleep(INFINITE);
  }
}
