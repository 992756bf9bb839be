// Capture of a child's standard error: the pipe's stream cut into lines, each appended to
// the activity log.
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipe.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace tamber::supervisor {

// Bytes asked of the pipe in one read.
inline constexpr std::size_t CAPTURE_BUFFER_SIZE = 8192;

// Bytes of text one log entry holds at most, its LF not counted.
inline constexpr std::size_t MAX_ENTRY_TEXT = 64 * 1024;

// Cuts a byte stream into log entries. A line ends at LF; the LF is removed and, right
// before it, one CR. Bytes that are not valid UTF-8 are replaced by U+FFFD (three bytes), one
// for each maximal ill-formed subpart, so that one bad line never stops the capture.
//
// A line whose text, so made valid, is longer than MAX_ENTRY_TEXT bytes is stored as several
// entries, in order: each as long as possible but at most MAX_ENTRY_TEXT bytes, cut only
// between two characters (a U+FFFD counts as the character it is), so a character that would
// straddle the cut starts the next entry. The cut depends on the text alone, never on how
// the stream was split into reads: a text of exactly MAX_ENTRY_TEXT bytes is one entry, a CR
// right before the LF is still removed when it lands just past a cut (it is never counted
// towards an entry before the LF that follows has been seen), and no line ends in an empty
// entry. A progress bar drawn with CR alone or a binary stream thus costs the service at most
// MAX_ENTRY_TEXT bytes per entry of the log.
//
// Entries are handed to a sink in batches, each entry's text followed by one LF: all the
// entries that one feed completes (up to a bound that a pipe read never reaches) in one call
// `sink(std::span<std::string>)`, which may swap every string with storage of its own
// (LogRing::push_entries); the cutter then clears that storage and fills it with later
// entries, so a steady stream allocates nothing per line. A sink that keeps only its latest
// `kept` entries (the ring) says so, and the cutter leaves out of a batch the lines that later
// lines of the same batch would push out again: the sink ends up holding the same entries,
// and whoever looks at it between two batches could never have seen those lines anyway.
//
// When memory for a line cannot be had, that line is given up: whatever of it was not yet
// handed on is dropped up to its LF, and the cutter goes on with the next line.
class LineCutter {
 public:
  static constexpr std::size_t ALL_ENTRIES = static_cast<std::size_t>(-1);

  // Adds the next bytes of the stream and hands on every entry they complete (or, for a sink
  // that keeps only its latest `kept` entries, at least those it keeps).
  template <class Sink>
  void feed(std::string_view bytes, Sink&& sink, std::size_t kept = ALL_ENTRIES);

  // The end of the stream: hands on the rest of the last line, which had no LF (nothing is
  // removed from it), or nothing when no bytes are left over.
  template <class Sink>
  void finish(Sink&& sink);

  // The same, appending each entry's text without its LF to `lines`: for the tests and the
  // capture fuzzer, which compare those lines with their own reference cutting.
  void feed_ForTesting(std::string_view bytes, std::vector<std::string>& lines);
  void finish_ForTesting(std::vector<std::string>& lines);

  // Entries handed to the sink in one call at most; more than a pipe read can complete: one
  // per LF it holds, one more where it carries a line from earlier reads past MAX_ENTRY_TEXT
  // (a read adds far less than that, even as U+FFFDs), and a little to spare.
  static constexpr std::size_t BATCH_LIMIT = CAPTURE_BUFFER_SIZE + 4;

 private:
  // Cuts `bytes` into the batch, line by line, until they are used up or the batch is full;
  // `bytes` keeps what is left, starting at the line being collected.
  void cut(std::string_view& bytes, std::size_t kept);
  void append(std::string_view bytes);
  void append_piece(std::string_view bytes);
  void end_line(bool at_lf);
  void end_stream();
  void emit_long_text();
  void emit(std::string_view text);
  void emit_entry(std::string_view entry_text);
  std::string& next_entry(std::size_t size);
  void give_up_line(std::string_view& bytes) noexcept;
  void recycle() noexcept;

  template <class Sink>
  void flush(Sink& sink) {
    if (used_ != 0) {
      sink(std::span<std::string>(batch_.data(), used_));
      recycle();
    }
  }

  // The line being collected: the text decided so far, valid UTF-8, and after it the bytes
  // whose meaning the next byte decides, either one CR (removed if LF follows) or the start
  // of a multi-byte character.
  std::string text_;
  std::array<char, 4> pending_{};
  std::size_t pending_size_ = 0;
  // Set after a line was given up: bytes are dropped up to the next LF.
  bool discarding_ = false;
  // Entries completed and not yet handed on are batch_[0, used_).
  std::vector<std::string> batch_;
  std::size_t used_ = 0;
};

template <class Sink>
void LineCutter::feed(std::string_view bytes, Sink&& sink, std::size_t kept) {
  while (!bytes.empty()) {
    try {
      cut(bytes, kept);
    } catch (const std::bad_alloc&) {
      give_up_line(bytes);
    }
    flush(sink);
  }
}

template <class Sink>
void LineCutter::finish(Sink&& sink) {
  try {
    end_stream();
  } catch (const std::bad_alloc&) {
    std::string_view none;
    give_up_line(none);
  }
  flush(sink);
  discarding_ = false;
}

// Reads `pipe` to its end and appends each line to `log`, the lines of one read under one
// holding of the log's lock. A read error ends the capture silently; the line being
// collected then is dropped. An allocation failure gives up one line, or, when the read
// itself fails for want of memory, ends the capture. Blocks for as long as the pipe is open.
void capture_lines(platform::PipeReader& pipe, LogRing& log) noexcept;

}  // namespace tamber::supervisor
