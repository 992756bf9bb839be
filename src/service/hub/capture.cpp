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

void LineCutter::feed(std::string_view bytes, std::vector<std::string>& lines) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    line_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
    }
    lines.push_back(as_log_text(std::move(line_)));
    line_.clear();
  }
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
  std::vector<std::string> lines;
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) {
      return;
    }
    if (*n == 0) {
      break;
    }
    cutter.feed(std::string_view(buffer.data(), *n), lines);
    for (std::string& line : lines) {
      log.push(std::move(line));
    }
    lines.clear();
  }
  if (auto last = cutter.finish()) {
    log.push(std::move(*last));
  }
}

}  // namespace tamber::hub
