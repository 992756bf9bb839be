#include "service/hub/capture.hpp"

#include <array>

#include "text/utf8.hpp"

namespace tamber::hub {
namespace {

std::string as_log_text(std::string line) {
  if (text::is_valid_utf8(line)) {
    return line;
  }
  return text::to_valid_utf8(line);
}

}  // namespace

void make_valid_line(std::string& line) {
  if (!text::is_valid_utf8(line)) {
    line = text::to_valid_utf8(line);
  }
}

void LineCutter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  feed_entries(bytes, [&lines](std::string& entry) {
    entry.pop_back();
    lines.push_back(std::move(entry));
  });
}

std::optional<std::string> LineCutter::finish() {
  if (line_.empty()) {
    return std::nullopt;
  }
  std::string last = std::move(line_);
  line_.clear();
  return as_log_text(std::move(last));
}

void capture_lines(platform::PipeReader& pipe, LogRing& log) {
  std::array<char, CAPTURE_BUFFER_SIZE> buffer{};
  LineCutter cutter;
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) {
      return;
    }
    if (*n == 0) {
      break;
    }
    // Each line goes straight into the ring, trading its storage for that of the entry the
    // ring drops: no allocation per line once the ring is full.
    cutter.feed_entries(std::string_view(buffer.data(), *n),
                        [&log](std::string& entry) { log.push_entry(entry); });
  }
  if (auto last = cutter.finish()) {
    log.push(std::move(*last));
  }
}

}  // namespace tamber::hub
