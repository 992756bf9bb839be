#include "children.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/hub/supervisor/supervisor.hpp"

namespace tamber::test_support {

namespace fs = std::filesystem;

const std::string& fixture_digest() {
  static const std::string digest = [] {
    auto d = supervisor::file_sha256_ForTesting(FIXTURE);
    return d ? *d : std::string();
  }();
  return digest;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

bool has_child_processes() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

std::vector<std::int64_t> children_of(std::int64_t parent) {
  std::vector<std::int64_t> children;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: the command may hold spaces, so read after the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      children.push_back(std::stoll(name));
  }
  return children;
}

void end_all_children() {
  for (const std::int64_t child : children_of(::getpid()))
    ::kill(static_cast<pid_t>(child), SIGKILL);
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
}

bool process_exists(std::int64_t pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string descriptor_target(std::int64_t pid, int fd) {
  std::error_code ec;
  const fs::path target =
      fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "fd" / std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

std::vector<std::int64_t> holders_of(const std::string& target) {
  // Processes come and go while they are looked at: every step may fail, and then skips.
  std::vector<std::int64_t> holders;
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::error_code gone;
    for (fs::directory_iterator fd(p->path() / "fd", gone); !gone && fd != end;
         fd.increment(gone)) {
      std::error_code unreadable;
      if (fs::read_symlink(fd->path(), unreadable).string() == target) {
        holders.push_back(std::stoll(name));
        break;
      }
    }
  }
  return holders;
}

std::int64_t write_calls(std::int64_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("syscw: ", 0) == 0)
      return std::stoll(line.substr(7));
  }
  return -1;
}

void CaptureThreads::start(std::function<void()> body) {
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  auto leave = [this] {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  };
  try {
    std::thread([body = std::move(body), leave] {
      body();
      leave();
    }).detach();
  } catch (...) {
    leave();
    throw;
  }
}

int CaptureThreads::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool CaptureThreads::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return running_ == 0; });
}

void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

std::vector<std::string> split_log(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty())
    return out;
  const std::string_view body(text.data(), text.size() - 1);  // the last entry's LF
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = body.find("\n\n", start);
    out.emplace_back(body.substr(start, at - start));
    if (at == std::string_view::npos)
      return out;
    start = at + 2;
  }
}

bool log_holds(const supervisor::LogRing& log, const std::string& entry) {
  return eventually([&] {
    const std::vector<std::string> entries = split_log(log.text());
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  });
}

}  // namespace tamber::test_support
