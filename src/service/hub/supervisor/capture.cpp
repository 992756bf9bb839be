#include "service/hub/supervisor/capture.hpp"

#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace tamber::supervisor {
namespace {

// Storage a batch slot keeps for its next entry: the slots the ring trades with (the first
// CAPACITY of a batch) keep up to one longest entry, the others as much as a short line
// takes. So the batch holds under 9 MiB at worst, however its lines came and went.
constexpr std::size_t reusable_capacity(std::size_t slot) {
  return slot < LogRing::CAPACITY ? MAX_ENTRY_TEXT + 1 : 256;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length of the character that the byte `c` starts (1 for ASCII), or 0 when it starts none.
std::size_t lead_length(char c) {
  return text::utf8_lead_length(static_cast<unsigned char>(c));
}

// Whether `bytes`, which starts with a lead byte, is a character of several bytes or the
// beginning of one that further bytes could still complete.
bool could_complete(std::string_view bytes) {
  const std::size_t length = lead_length(bytes[0]);
  if (length < 2 || bytes.size() > length)
    return false;
  if (bytes.size() == 1)
    return true;
  // Which second bytes a lead allows is the sequence check's business: ask it about the
  // bytes completed with the smallest continuation byte, which every later position allows.
  std::array<char, 4> whole{};
  std::memcpy(whole.data(), bytes.data(), bytes.size());
  for (std::size_t i = bytes.size(); i < length; ++i)
    whole[i] = static_cast<char>(0x80);
  return text::utf8_sequence_length(std::string_view(whole.data(), length)) == length;
}

// Where the unfinished character at the end of `bytes` starts: bytes.size() when `bytes` does
// not end inside one. A lead byte always begins a new subpart, so the bytes before it are
// decided whatever follows.
std::size_t unfinished_start(std::string_view bytes) {
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t at = from; at < bytes.size(); ++at) {
    const std::size_t length = lead_length(bytes[at]);
    if (length > bytes.size() - at && could_complete(bytes.substr(at)))
      return at;
  }
  return bytes.size();
}

// The high bit of each byte of `word` that is LF, and no other bit.
std::uint64_t lf_bytes(std::uint64_t word) {
  constexpr std::uint64_t LOW7 = 0x7F7F7F7F7F7F7F7Fu;
  const std::uint64_t x = word ^ 0x0A0A0A0A0A0A0A0Au;  // an LF is now a zero byte
  return ~(((x & LOW7) + LOW7) | x | LOW7);
}

// Where the last `count` lines of `lines` (which ends with LF) begin: 0 when it holds no more.
// That is just past the LF before them, the (count + 1)-th from the end; sought eight bytes at
// a time, since it lies a hundred short lines back from the end of every busy read.
std::size_t start_of_last_lines(std::string_view lines, std::size_t count) {
  std::size_t wanted = count + 1;
  std::size_t end = lines.size();
  while (end >= 8) {
    std::uint64_t word;
    std::memcpy(&word, lines.data() + end - 8, sizeof word);
    // One bit per LF byte, moved to the byte's low end; the multiplication adds the eight
    // bytes up in the top one (no popcount instruction in the baseline instruction set).
    const auto found =
        static_cast<std::size_t>(((lf_bytes(word) >> 7) * 0x0101010101010101u) >> 56);
    if (found >= wanted)
      break;
    wanted -= found;
    end -= 8;
  }
  while (end > 0) {
    if (lines[--end] == '\n' && --wanted == 0)
      return end + 1;
  }
  return 0;
}

}  // namespace

void LineCutter::cut(std::string_view& bytes, std::size_t kept) {
  // Lines lying whole in `bytes` up to here are valid UTF-8 (checked at once, which is
  // cheaper than line by line, and exact: no character spans an LF).
  const char* valid_end = nullptr;
  while (!bytes.empty() && used_ < BATCH_LIMIT) {
    if (discarding_) {
      const std::size_t lf = bytes.find('\n');
      bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
      discarding_ = lf == std::string_view::npos;
      continue;
    }
    const void* found = std::memchr(bytes.data(), '\n', bytes.size());
    if (found == nullptr) {
      append(bytes);
      bytes = {};
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (text_.empty() && pending_size_ == 0) {
      if (valid_end == nullptr) {
        std::size_t last_lf = bytes.rfind('\n');
        if (kept < BATCH_LIMIT) {
          // Each line makes one entry at least, so lines before the last `kept` whole ones
          // would only be pushed out again within this batch.
          const std::size_t skipped = start_of_last_lines(bytes.substr(0, last_lf + 1), kept);
          bytes.remove_prefix(skipped);
          last_lf -= skipped;
        }
        valid_end =
            text::is_valid_utf8(bytes.substr(0, last_lf)) ? bytes.data() + last_lf : bytes.data();
        continue;
      }
      std::size_t size = length;
      if (size != 0 && bytes[size - 1] == '\r')
        --size;
      if (bytes.data() + length <= valid_end && size <= MAX_ENTRY_TEXT) [[likely]] {
        // The common case: the whole line is here, valid and short; without a CR it is
        // the entry as it stands, LF and all.
        if (size == length)
          emit_entry(bytes.substr(0, length + 1));
        else
          emit(bytes.substr(0, size));
        bytes.remove_prefix(length + 1);
        continue;
      }
    }
    append(bytes.substr(0, length));
    end_line(true);
    bytes.remove_prefix(length + 1);
  }
}

void LineCutter::append(std::string_view bytes) {
  // In pieces, so that the decided text never outgrows a few entries before it is cut.
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), MAX_ENTRY_TEXT);
    append_piece(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
}

void LineCutter::append_piece(std::string_view bytes) {
  if (pending_size_ == 1 && pending_[0] == '\r') {
    // Another byte follows the CR, and it is no LF: the CR is text.
    text_.push_back('\r');
    pending_size_ = 0;
  } else if (pending_size_ != 0) {
    // Complete the unfinished character, or find that it never will be: then its bytes so
    // far are one ill-formed subpart, and the byte that broke it starts afresh.
    const std::size_t wanted = lead_length(pending_[0]);
    std::size_t had = pending_size_;
    while (had < wanted && !bytes.empty()) {
      pending_[had] = bytes[0];
      if (!could_complete(std::string_view(pending_.data(), had + 1)))
        break;
      ++had;
      bytes.remove_prefix(1);
    }
    if (had < wanted && bytes.empty()) {
      pending_size_ = had;
      return;
    }
    if (had == wanted)
      text_.append(pending_.data(), had);
    else
      text_.append(text::UTF8_REPLACEMENT);
    pending_size_ = 0;
  }
  std::size_t decided = bytes.size();
  if (decided != 0 && bytes[decided - 1] == '\r')
    --decided;
  else
    decided = unfinished_start(bytes);
  const std::string_view text = bytes.substr(0, decided);
  if (text::is_valid_utf8(text))
    text_.append(text);
  else
    text_.append(text::to_valid_utf8(text));
  pending_size_ = bytes.size() - decided;
  std::memcpy(pending_.data(), bytes.data() + decided, pending_size_);
  emit_long_text();
}

void LineCutter::end_line(bool at_lf) {
  // A CR right before the LF is dropped; at the end of the stream nothing is removed, so a last
  // CR stays. An unfinished character is an ill-formed subpart either way.
  if (pending_size_ == 1 && pending_[0] == '\r') {
    if (!at_lf)
      text_.push_back('\r');
  } else if (pending_size_ != 0) {
    text_.append(text::UTF8_REPLACEMENT);
  }
  pending_size_ = 0;
  emit_long_text();
  emit(text_);
  text_.clear();
}

void LineCutter::end_stream() {
  if (!discarding_ && (!text_.empty() || pending_size_ != 0))
    end_line(false);
}

void LineCutter::emit_long_text() {
  std::size_t at = 0;
  while (text_.size() - at > MAX_ENTRY_TEXT) {
    std::size_t size = MAX_ENTRY_TEXT;
    while (is_continuation(text_[at + size]))
      --size;
    emit(std::string_view(text_).substr(at, size));
    at += size;
  }
  text_.erase(0, at);
}

void LineCutter::emit(std::string_view text) {
  std::string& entry = next_entry(text.size() + 1);
  entry.assign(text);
  entry.push_back('\n');
  ++used_;
}

void LineCutter::emit_entry(std::string_view entry_text) {
  next_entry(entry_text.size()).assign(entry_text);
  ++used_;
}

std::string& LineCutter::next_entry(std::size_t size) {
  if (used_ == batch_.size()) [[unlikely]]
    batch_.emplace_back();
  std::string& entry = batch_[used_];
  if (entry.capacity() < size) [[unlikely]] {
    // Exactly the size needed, rather than the doubling that growing in place would choose.
    std::string fresh;
    fresh.reserve(size);
    entry.swap(fresh);
  }
  return entry;
}

void LineCutter::give_up_line(std::string_view& bytes) noexcept {
  text_.clear();
  pending_size_ = 0;
  const std::size_t lf = bytes.find('\n');
  bytes.remove_prefix(lf == std::string_view::npos ? bytes.size() : lf + 1);
  discarding_ = lf == std::string_view::npos;
}

void LineCutter::recycle() noexcept {
  // The strings now hold what the sink gave back for them (for the ring: the entries it
  // dropped), freed here, outside the ring's lock, unless they are worth keeping.
  for (std::size_t i = 0; i < used_; ++i) {
    if (batch_[i].capacity() > reusable_capacity(i))
      std::string().swap(batch_[i]);
    else
      batch_[i].clear();
  }
  used_ = 0;
}

void LineCutter::feed_ForTesting(std::string_view bytes, std::vector<std::string>& lines) {
  feed(bytes, [&lines](std::span<std::string> entries) {
    for (std::string& entry : entries) {
      entry.pop_back();
      lines.push_back(std::move(entry));
    }
  });
}

void LineCutter::finish_ForTesting(std::vector<std::string>& lines) {
  finish([&lines](std::span<std::string> entries) {
    for (std::string& entry : entries) {
      entry.pop_back();
      lines.push_back(std::move(entry));
    }
  });
}

void capture_lines(platform::PipeReader& pipe, LogRing& log) noexcept {
  std::array<char, CAPTURE_BUFFER_SIZE> buffer{};
  LineCutter cutter;
  // Each batch goes straight into the ring, trading its storage for that of the entries the
  // ring drops: no allocation per line once the ring is full.
  const auto into_ring = [&log](std::span<std::string> entries) { log.push_entries(entries); };
  try {
    for (;;) {
      auto n = pipe.read(buffer);
      if (!n) {
        return;
      }
      if (*n == 0) {
        break;
      }
      cutter.feed(std::string_view(buffer.data(), *n), into_ring, LogRing::CAPACITY);
    }
    cutter.finish(into_ring);
  } catch (const std::bad_alloc&) {
    // Only the read's own failure report gets here (the cutter gives up single lines): the
    // capture ends, and the caller closes the pipe.
  }
}

}  // namespace tamber::supervisor
