// The capture's line cutter on an arbitrary standard-error stream, fed in pieces whose sizes
// come from the first input byte. The lines it yields are compared with a reference written
// apart from it: split the whole stream at LF, drop one CR before each LF, replace each
// maximal ill-formed UTF-8 subpart by U+FFFD, and cut each text longer than MAX_ENTRY_TEXT
// bytes into the longest pieces that end between two characters. So the result may not
// depend on where the pipe reads happened to cut the stream, entries never hold LF, never
// exceed the bound and are valid UTF-8.
//
// So that short inputs reach the bound, a NUL byte followed by a byte k stands for a run of
// MAX_ENTRY_TEXT - 8 + k % 16 bytes 'x' (k = 0: a NUL itself); whatever the input puts after
// the run then lands right at a cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/supervisor/capture.hpp"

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

// A line's text as entries: the longest prefixes of at most the bound that end before a lead
// or ASCII byte, i.e. between two characters.
void add_entries(const std::string& text, std::vector<std::string>& lines) {
  constexpr std::size_t MAX = tamber::supervisor::MAX_ENTRY_TEXT;
  std::size_t at = 0;
  while (text.size() - at > MAX) {
    std::size_t end = at + MAX;
    while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  lines.push_back(text.substr(at));
}

std::vector<std::string> reference_lines(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t lf = stream.find('\n');
    if (lf == std::string_view::npos) {
      add_entries(repaired(stream), lines);
      break;
    }
    std::string_view line = stream.substr(0, lf);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    add_entries(repaired(line), lines);
    stream.remove_prefix(lf + 1);
  }
  return lines;
}

std::string expanded(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\0' || i + 1 == input.size()) {
      out.push_back(input[i]);
      continue;
    }
    const auto k = static_cast<unsigned char>(input[++i]);
    if (k == 0)
      out.push_back('\0');
    else
      out.append(tamber::supervisor::MAX_ENTRY_TEXT - 8 + k % 16, 'x');
  }
  return out;
}

// Calls `feed` with the stream in pieces, mostly short, now and then a long one, their sizes
// drawn from `seed`: the same pieces for the same seed.
template <class Feed>
void in_pieces(std::string_view stream, std::uint32_t seed, Feed&& feed) {
  while (!stream.empty()) {
    seed = seed * 1103515245u + 12345u;
    const std::uint32_t r = seed >> 16;
    const std::size_t piece = r % 8 == 0 ? 1 + r % 20000 : 1 + r % 97;
    feed(stream.substr(0, piece));
    stream.remove_prefix(std::min(piece, stream.size()));
  }
}

[[noreturn]] void fail(const char* what, std::size_t index) {
  std::fprintf(stderr, "capture_fuzzer: %s (line %zu)\n", what, index);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint32_t seed = data[0] | 1u;
  const std::string bytes =
      expanded(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const std::string_view stream = bytes;

  tamber::supervisor::LineCutter cutter;
  std::vector<std::string> lines;
  in_pieces(stream, seed, [&](std::string_view piece) { cutter.feed_ForTesting(piece, lines); });
  cutter.finish_ForTesting(lines);
  const std::size_t after_finish = lines.size();
  cutter.finish_ForTesting(lines);
  if (lines.size() != after_finish)
    fail("a second finish yields a line again", lines.size());

  const std::vector<std::string> expected = reference_lines(stream);
  if (lines.size() != expected.size())
    fail("wrong number of lines", lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k] != expected[k])
      fail("line differs from the reference", k);
    if (lines[k].size() > tamber::supervisor::MAX_ENTRY_TEXT)
      fail("entry longer than the bound", k);
  }

  // The capture's own path: batches of entries with their LF, each traded for storage of the
  // sink's (as the log ring trades the entries it drops), in the same pieces.
  tamber::supervisor::LineCutter trading;
  std::vector<std::string> entries;
  std::string dropped = "left over from an older entry";
  in_pieces(stream, seed, [&](std::string_view piece) {
    trading.feed(piece, [&](std::span<std::string> batch) {
      for (std::string& entry : batch) {
        entries.push_back(entry);
        entry.swap(dropped);
      }
    });
  });
  trading.finish([&](std::span<std::string> batch) {
    for (std::string& entry : batch)
      entries.push_back(entry);
  });
  if (entries.size() != expected.size())
    fail("wrong number of entries", entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k] != expected[k] + "\n")
      fail("entry differs from the reference", k);
  }

  // A sink that keeps only its latest few entries, told so, must end up holding after every
  // feed what it holds when given every entry.
  constexpr std::size_t KEPT = 3;
  tamber::supervisor::LineCutter every_line;
  tamber::supervisor::LineCutter latest_only;
  std::deque<std::string> all_kept;
  std::deque<std::string> kept;
  const auto keeping = [](std::deque<std::string>& into) {
    return [&into](std::span<std::string> batch) {
      for (std::string& entry : batch) {
        into.push_back(entry);
        if (into.size() > KEPT)
          into.pop_front();
      }
    };
  };
  in_pieces(stream, seed, [&](std::string_view piece) {
    every_line.feed(piece, keeping(all_kept));
    latest_only.feed(piece, keeping(kept), KEPT);
    if (kept != all_kept)
      fail("a sink keeping the latest entries holds others", all_kept.size());
  });
  return 0;
}
