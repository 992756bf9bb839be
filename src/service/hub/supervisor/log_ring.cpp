#include "service/hub/supervisor/log_ring.hpp"

namespace tamber::supervisor {

void LogRing::push_line(std::string text) {
  text.push_back('\n');
  push_entry(text);
  // `text` now holds the dropped entry, freed here, after the lock is released.
}

void LogRing::push_entry(std::string& entry) {
  std::lock_guard lock(mutex_);
  append_locked(entry);
}

void LogRing::push_entries(std::span<std::string> entries) noexcept {
  std::lock_guard lock(mutex_);
  for (std::string& entry : entries) {
    append_locked(entry);
  }
}

void LogRing::append_locked(std::string& entry) noexcept {
  if (count_ == CAPACITY) {
    entries_[oldest_].swap(entry);
    oldest_ = oldest_ + 1 == CAPACITY ? 0 : oldest_ + 1;
  } else {
    const std::size_t slot = oldest_ + count_;
    entries_[slot < CAPACITY ? slot : slot - CAPACITY].swap(entry);
    ++count_;
  }
}

std::string LogRing::text() const {
  std::lock_guard lock(mutex_);
  std::size_t total = count_ == 0 ? 0 : count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    total += entries_[(oldest_ + i) % CAPACITY].size();
  }
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i != 0) {
      out.push_back('\n');
    }
    out += entries_[(oldest_ + i) % CAPACITY];
  }
  return out;
}

std::size_t LogRing::size_ForTesting() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace tamber::supervisor
