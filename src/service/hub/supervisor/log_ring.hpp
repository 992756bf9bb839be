// The activity log: the latest lines the child wrote to its standard error, and launch
// failures. In memory only; it starts empty with the service and is never cleared.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>

namespace tamber::supervisor {

class LogRing {
 public:
  static constexpr std::size_t CAPACITY = 100;

  LogRing() = default;
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Appends `text` followed by LF as one entry, dropping the oldest entry when full.
  void push_line(std::string text);

  // Appends `entry`, which already ends with LF, as one entry, and hands back in `entry` the
  // storage of the entry it dropped (or an empty string), for the caller to clear and fill
  // with its next entry: a writer appending line after line to a full ring then allocates
  // and frees nothing, and nothing is freed while the lock is held.
  void push_entry(std::string& entry);

  // Appends every string of `entries`, in order, as push_entry does, under one holding of the
  // lock: a reader sees all of them or none. Each string gets back the storage of the entry
  // its append dropped (or an empty string).
  void push_entries(std::span<std::string> entries) noexcept;

  // All entries, oldest first, with one LF between consecutive entries. Since each entry
  // already ends with LF, consecutive lines come out separated by an empty line.
  std::string text() const;

  std::size_t size_ForTesting() const;

 private:
  // Swaps `entry` in as the newest entry; the lock is held.
  void append_locked(std::string& entry) noexcept;

  mutable std::mutex mutex_;
  // Fixed storage: appends overwrite in place and never grow or move the list.
  std::array<std::string, CAPACITY> entries_;
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tamber::supervisor
