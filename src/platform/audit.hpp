// The record kept for administrators: what was started and stopped, what was refused and what
// failed, and who asked. It goes where the system keeps such records (the journal, through
// standard error with a priority prefix, on Linux; the Application event log on Windows),
// never to the activity log that clients read. Nothing secret belongs in it: the token never,
// and texts a client chose only through audit_quote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamber::platform {

enum class AuditLevel {
  info,     // a start, a stop
  warning,  // a refusal, rejected tokens
  error,    // a launch that failed, the service's own failures
};

// Writes one record. `line` is one line (no line end); it is written whole, in one piece, so
// that records of concurrent requests never interleave. Failures are ignored: there is no
// better place to tell of them.
void write_audit(AuditLevel level, std::string_view line);

// Who is at the other end of a connection, as far as the system tells.
struct Requester {
  std::optional<std::uint32_t> uid;  // the user owning the client's socket (POSIX)
  std::optional<std::uint32_t> pid;  // the process holding it
  std::string user;                  // the account's name, where the system gives it
  std::string program;               // the process's executable, where it can be read
};

// How much of a client's text a record holds: the rest is cut off, and the record says so.
inline constexpr std::size_t AUDIT_TEXT_LIMIT = 256;

// `text` in double quotes for a record: a quote and a backslash escaped with a backslash,
// control characters, DEL and bytes that are not UTF-8 as \n, \r, \t or \xHH, so that a
// record stays one line and cannot be made to look like another. At most `limit` bytes of
// `text` are shown, cut between two characters; a longer text is followed by
// `...(N bytes)`, its whole length.
std::string audit_quote(std::string_view text, std::size_t limit = AUDIT_TEXT_LIMIT);

// "uid 1000 pid 4242 (/usr/bin/curl)", "user HOST\\alice pid 4242 (C:\\...\\client.exe)",
// "uid 1000, process unknown", or "an unknown requester" when the system told nothing.
std::string describe(const Requester& requester);

}  // namespace tamber::platform
