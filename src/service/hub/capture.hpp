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

  // The end of the stream: the last line when it had no LF (nothing is removed from it), or
  // nothing when no bytes are left over.
  std::optional<std::string> finish();

 private:
  std::string line_;
};

// Bytes asked of the pipe in one read.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Reads `pipe` to its end and appends each line to `log`. A read error ends the capture
// silently; the line being collected then is dropped. Blocks for as long as the pipe is open.
void capture_lines(platform::PipeReader& pipe, LogRing& log);

}  // namespace tamber::hub
