// What tests with real child processes share: the fixture child and its digest, waiting for a
// condition, telling whether this process has children left and ending them, counting the
// capture threads a supervisor starts, and reading its log back as entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/hub/supervisor/log_ring.hpp"

namespace tamber::test_support {

inline const std::string FIXTURE = TAMBER_FIXTURE_CHILD;
const std::string& fixture_digest();

// Waits, within a generous bound, for `done` to hold. The bound only keeps a broken build
// from hanging; nothing is asserted about how long it took.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

// Makes `path` a file of `size` bytes that are all holes: it takes no disk space, yet reading
// it to its end keeps a core as busy as a real file of that size would.
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

// The processes whose parent is `parent`, from /proc.
std::vector<std::int64_t> children_of(std::int64_t parent);
// Whether this process still has a child, running or ended but not waited for.
bool has_child_processes();
// Kills and waits for every child of this process, so that a failed test leaves none behind.
void end_all_children();
bool process_exists(std::int64_t pid);

// What descriptor `fd` of process `pid` refers to, as /proc shows it ("pipe:[1234]"), or "".
std::string descriptor_target(std::int64_t pid, int fd);
// The processes that hold a descriptor referring to `target`, from /proc.
std::vector<std::int64_t> holders_of(const std::string& target);
// The write calls process `pid` has made (syscw in /proc/<pid>/io), or -1 when unknown.
std::int64_t write_calls(std::int64_t pid);

// Capture threads are started through a counter, so that a test can tell when every child's
// output has been read to its end.
class CaptureThreads {
 public:
  void start(std::function<void()> body);
  int running() const;
  bool wait_idle(std::chrono::milliseconds bound = std::chrono::seconds(60));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

// The log text split back into its entries (entries made from lines hold no LF).
std::vector<std::string> split_log(const std::string& text);

// Whether `entry` is, or soon becomes, one of the log's entries.
bool log_holds(const supervisor::LogRing& log, const std::string& entry);

}  // namespace tamber::test_support
