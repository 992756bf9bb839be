#include <fstream>
#include <iterator>
#include <string>

#include "platform/command_line.hpp"

namespace tamber::platform {

std::vector<OsString> process_command_line() {
  // Linux keeps the argv of the running process, NUL-separated, in /proc.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<OsString> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos)
      end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace tamber::platform
