#include "platform/windows_command_line.hpp"

namespace tamber::platform {
namespace {

bool is_blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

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

std::vector<std::wstring> split_windows_command_line(std::wstring_view command_line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  const std::size_t n = command_line.size();
  if (n == 0) {
    return args;
  }

  // The program name: no escapes, so a path ending in a backslash stays intact.
  {
    std::wstring name;
    bool quoted = false;
    for (; i < n; ++i) {
      const wchar_t c = command_line[i];
      if (c == L'"') {
        quoted = !quoted;
      } else if (is_blank(c) && !quoted) {
        break;
      } else {
        name.push_back(c);
      }
    }
    args.push_back(std::move(name));
  }

  for (;;) {
    while (i < n && is_blank(command_line[i])) {
      ++i;
    }
    if (i == n) {
      break;
    }
    std::wstring arg;
    bool quoted = false;
    while (i < n) {
      std::size_t backslashes = 0;
      while (i < n && command_line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < n && command_line[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
          ++i;
        } else if (quoted && i + 1 < n && command_line[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg.append(backslashes, L'\\');
      if (i == n || (is_blank(command_line[i]) && !quoted)) {
        break;
      }
      arg.push_back(command_line[i]);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace tamber::platform
