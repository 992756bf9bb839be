// Capture of a child's standard error: the pipe's stream cut into lines, each appended to
// the activity log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.hpp"
#include "service/hub/log_ring.hpp"

namespace tamber::hub {

// Cuts a byte stream into log lines. A line ends at LF; the LF is removed and, right before
// it, one CR. Lines have no length limit. Bytes that are not valid UTF-8 are replaced by
// U+FFFD, one for each ill-formed sequence, so that one bad line never stops the capture.
class LineCutter {
 public:
  // Adds the next bytes of the stream; every line they complete is appended to `lines`.
  void feed(std::string_view bytes, std::vector<std::string>& lines);

  // The same, handing each completed line to `sink` as a log entry: the line's text followed
  // by one LF, in a string the sink may swap with storage of its own (LogRing::push_entry),
  // which the cutter then clears and fills with the next line.
  template <class Sink>
  void feed_entries(std::string_view bytes, Sink&& sink);

  // The end of the stream: the last line when it had no LF (nothing is removed from it), or
  // nothing when no bytes are left over.
  std::optional<std::string> finish();

 private:
  std::string line_;
};

// Makes a completed line, LF and CR already removed, valid UTF-8.
void make_valid_line(std::string& line);

// Storage of a finished line larger than this is freed rather than filled with the next line.
inline constexpr std::size_t MAX_REUSED_LINE_CAPACITY = 64 * 1024;

template <class Sink>
void LineCutter::feed_entries(std::string_view bytes, Sink&& sink) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    line_.append(bytes.data(), lf);
    bytes.remove_prefix(lf + 1);
    if (!line_.empty() && line_.back() == '\r') {
      line_.pop_back();
    }
    make_valid_line(line_);
    line_.push_back('\n');
    sink(line_);
    // The storage traded back is that of the entry the ring dropped. Reusing it saves an
    // allocation per line, but storage of a long line would then go round between ring and
    // cutter for good: a 50 MB line, long pushed out of the log, would still hold 50 MB.
    if (line_.capacity() > MAX_REUSED_LINE_CAPACITY) {
      std::string().swap(line_);
    } else {
      line_.clear();
    }
  }
}

// Bytes asked of the pipe in one read.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Reads `pipe` to its end and appends each line to `log`. A read error ends the capture
// silently; the line being collected then is dropped. Blocks for as long as the pipe is open.
void capture_lines(platform::PipeReader& pipe, LogRing& log);

}  // namespace tamber::hub
