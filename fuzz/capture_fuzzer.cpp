// The capture's line cutter on an arbitrary standard-error stream, fed in pieces whose sizes
// come from the first input byte. The lines it yields are compared with a reference written
// apart from it: split the whole stream at LF, drop one CR before each LF, and replace each
// maximal ill-formed UTF-8 subpart by U+FFFD. So the result may not depend on where the pipe
// reads happened to cut the stream, lines never hold LF, and every line is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/capture.hpp"

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// The Unicode standard's recommended practice: an ill-formed sequence is replaced up to the
// first byte that cannot continue it, and at least one byte is consumed.
std::string repaired(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      low = b == 0xE0 ? 0xA0 : 0x80;
      high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      low = b == 0xF0 ? 0x90 : 0x80;
      high = b == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t good = length == 0 ? 0 : 1;  // bytes of a well-formed prefix
    while (good > 0 && good < length && i + good < s.size()) {
      const auto c = static_cast<unsigned char>(s[i + good]);
      const unsigned char lo = good == 1 ? low : 0x80;
      const unsigned char hi = good == 1 ? high : 0xBF;
      if (c < lo || c > hi)
        break;
      ++good;
    }
    if (length != 0 && good == length) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out.append(REPLACEMENT);
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

std::vector<std::string> reference_lines(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t lf = stream.find('\n');
    if (lf == std::string_view::npos) {
      lines.push_back(repaired(stream));
      break;
    }
    std::string_view line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(repaired(line));
    stream.remove_prefix(lf + 1);
  }
  return lines;
}

[[noreturn]] void fail(const char* what, std::size_t index) {
  std::fprintf(stderr, "capture_fuzzer: %s (line %zu)\n", what, index);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  std::uint32_t seed = data[0] | 1u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  tamber::hub::LineCutter cutter;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = 1 + (seed >> 16) % 97;
    cutter.feed(stream.substr(at, piece), lines);
    at += piece < stream.size() - at ? piece : stream.size() - at;
  }
  if (std::optional<std::string> last = cutter.finish())
    lines.push_back(std::move(*last));
  if (cutter.finish().has_value())
    fail("a second finish yields a line again", lines.size());

  const std::vector<std::string> expected = reference_lines(stream);
  if (lines.size() != expected.size())
    fail("wrong number of lines", lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] != expected[k])
      fail("line differs from the reference", k);
  }

  // The capture's own path: entries with their LF, each traded for storage of the sink's
  // (as the log ring trades the entry it drops), in the same pieces.
  tamber::hub::LineCutter trading;
  std::vector<std::string> entries;
  std::string dropped = "left over from an older entry";
  seed = data[0] | 1u;
  at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = 1 + (seed >> 16) % 97;
    trading.feed_entries(stream.substr(at, piece), [&](std::string& entry) {
      entries.push_back(entry);
      entry.swap(dropped);
    });
    at += piece < stream.size() - at ? piece : stream.size() - at;
  }
  if (std::optional<std::string> last = trading.finish())
    entries.push_back(*last + "\n");
  if (entries.size() != expected.size())
    fail("wrong number of entries", entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k] != expected[k] + "\n")
      fail("entry differs from the reference", k);
  }
  return 0;
}
