#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/audit.hpp"

namespace tamber::platform {
namespace {

// sd-daemon(3)'s priority prefixes, which journald reads off each line of a service's
// standard error: `journalctl -p warning` then shows refusals and failures alone.
std::string_view priority_prefix(AuditLevel level) {
  switch (level) {
    case AuditLevel::info:
      return "<6>";
    case AuditLevel::warning:
      return "<4>";
    case AuditLevel::error:
      return "<3>";
  }
  return "<6>";
}

}  // namespace

void write_audit(AuditLevel level, std::string_view line) {
  std::string record;
  record.reserve(line.size() + 4);
  record += priority_prefix(level);
  record += line;
  record += '\n';
  // One write for the whole line: a pipe or a stream socket takes a write of this size in one
  // piece, so lines of concurrent requests never interleave. Only a write cut short by a
  // signal or a full pipe goes on where it stopped.
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tamber::platform
