#include "platform/windows_command_line.hpp"

namespace tamber::platform {

std::wstring quote_windows_argument(std::wstring_view arg) {
  const bool quoted = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
  std::wstring out;
  out.reserve(arg.size() + 2);
  if (quoted) {
    out.push_back(L'"');
  }
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // The run of backslashes before a quote is doubled, and one more escapes the quote.
      out.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quoted) {
    // Backslashes that end the argument come right before the closing quote.
    out.append(backslashes, L'\\');
    out.push_back(L'"');
  }
  return out;
}

std::wstring windows_command_line(std::wstring_view program, std::wstring_view arg) {
  std::wstring line;
  line.reserve(program.size() + arg.size() + 5);
  line.push_back(L'"');
  line.append(program);
  line.append(L"\" ");
  line.append(quote_windows_argument(arg));
  return line;
}

}  // namespace tamber::platform
