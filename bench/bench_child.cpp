// The child program of the benchmarks: writes lines to its standard error as fast as it can,
// then exits. Its one argument is "COUNT,LENGTH" or "COUNT,LENGTH,LAST":
//
//   COUNT   lines to write
//   LENGTH  bytes of each line, its LF included (at least 1)
//   LAST    a last line written after the others, so that a reader can tell the end
//
// or "wait": write nothing and keep running until killed (ten minutes at most, so that an
// interrupted benchmark leaves nothing behind for long), for figures taken while a child runs.
//
// The lines are printable ASCII, so every one of them is valid UTF-8.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(2, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      std::_Exit(3);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool parse_number(std::string_view text, unsigned long long& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s COUNT,LENGTH[,LAST] | wait\n", argv[0]);
    return 2;
  }
  const std::string_view arg = argv[1];
  if (arg == "wait") {
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
  }
  const std::size_t first_comma = arg.find(',');
  const std::size_t second_comma =
      first_comma == std::string_view::npos ? first_comma : arg.find(',', first_comma + 1);
  unsigned long long count = 0;
  unsigned long long length = 0;
  if (first_comma == std::string_view::npos || !parse_number(arg.substr(0, first_comma), count) ||
      !parse_number(arg.substr(first_comma + 1, second_comma - first_comma - 1), length) ||
      length == 0 || length > 65536) {
    std::fprintf(stderr, "usage: %s COUNT,LENGTH[,LAST] | wait\n", argv[0]);
    return 2;
  }

  std::string line;
  for (unsigned long long i = 0; i + 1 < length; ++i) {
    line.push_back(static_cast<char>('a' + i % 26));
  }
  line.push_back('\n');

  // Whole lines in blocks of about 64 KiB, so that the pipe, not this program, sets the pace.
  const std::size_t per_block = std::max<std::size_t>(1, 65536 / line.size());
  std::string block;
  block.reserve(per_block * line.size());
  for (std::size_t i = 0; i < per_block; ++i) {
    block += line;
  }
  unsigned long long left = count;
  while (left >= per_block) {
    write_all(block);
    left -= per_block;
  }
  write_all(std::string_view(block).substr(0, left * line.size()));

  if (second_comma != std::string_view::npos) {
    std::string last(arg.substr(second_comma + 1));
    last.push_back('\n');
    write_all(last);
  }
  return 0;
}
