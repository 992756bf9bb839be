#include "service/hub/supervisor/supervisor.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/cpu_count.hpp"
#include "platform/os_string.hpp"
#include "platform/system_error.hpp"
#include "service/hub/supervisor/capture.hpp"
#include "tamber/expected_sha256.hpp"

namespace tamber::hub {
namespace {

constexpr std::string_view NUL_IN_ARGUMENT = "nul byte found in provided data";

// A failure as the client and the log see it: the system's text with its code, or our own.
std::string failure_text(const Error& error) {
  if (auto code = error.os_code()) {
    return error.message() + " (os error " + std::to_string(*code) + ")";
  }
  return error.message();
}

Result<platform::ProgramFile> open_program(
    std::string_view path, platform::LaunchFrom from = platform::LaunchFrom::own_file) {
  // A NUL would silently cut the name short and name another file.
  if (path.find('\0') != std::string_view::npos) {
    return Error("the path holds a NUL character");
  }
  return platform::ProgramFile::open(platform::from_text(path), from);
}

void start_detached(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

// A turn at hashing, given back when it goes out of scope or is released early.
class HashTurn {
 public:
  explicit HashTurn(HashTurns& turns) : turns_(&turns) {}
  HashTurn(const HashTurn&) = delete;
  HashTurn& operator=(const HashTurn&) = delete;
  ~HashTurn() { release(); }

  void release() {
    if (turns_ != nullptr) {
      turns_->release();
      turns_ = nullptr;
    }
  }

 private:
  HashTurns* turns_;
};

}  // namespace

HashTurns::HashTurns(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

bool HashTurns::acquire(const std::stop_token& abandoned) {
  std::unique_lock lock(mutex_);
  if (!freed_.wait(lock, abandoned, [this] { return in_use_ < limit_; })) {
    return false;
  }
  ++in_use_;
  return true;
}

void HashTurns::release() {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
  }
  freed_.notify_one();
}

HashTurns& hash_turns() {
  // Leaked like the slot: a start may still be hashing while the process exits.
  static HashTurns* const turns = new HashTurns(platform::usable_cpu_count());
  return *turns;
}

std::string mismatch_message(std::string_view digest, std::string_view expected) {
  std::string text = "The SHA256 hash of the program requesting execution is: ";
  text += digest;
  text += ". The helper program only allows execution of applications with the SHA256 hash: ";
  text += expected;
  text += ".";
  return text;
}

Result<std::string> file_sha256(std::string_view path) {
  auto file = open_program(path);
  if (!file) {
    return std::move(file).error();
  }
  return file->sha256();
}

Supervisor::Supervisor(std::string expected_sha256, LogRing& log, ChildSlot& slot,
                       SupervisorHooks hooks)
    : expected_(std::move(expected_sha256)), log_(log), slot_(slot), hooks_(std::move(hooks)) {
  if (!hooks_.start_thread) {
    hooks_.start_thread = start_detached;
  }
}

std::string Supervisor::start_process(const StartParams& params, std::stop_token abandoned) {
  auto matches = [this](const std::string& digest) {
    // A file that cannot be read has the empty digest, which must not match even an empty or
    // malformed expected digest.
    return digest.size() == 64 && digest == expected_;
  };

  // Verification takes no lock of the slot: several requests may hash at once, as many as
  // there are turns. The turn covers both readings of the file, the hash and the copy.
  HashTurns& turns = hooks_.turns != nullptr ? *hooks_.turns : hash_turns();
  if (!turns.acquire(abandoned)) {
    return mismatch_message("", expected_);
  }
  HashTurn turn(turns);
  std::string digest;
  auto file = open_program(params.path, hooks_.launch_from);
  Result<std::string> hashed = file ? file->sha256(abandoned) : Result<std::string>(file.error());
  if (hashed) {
    digest = std::move(hashed).value();
  } else if (platform::is_resource_shortage(hashed.error())) {
    // The service ran short of descriptors or memory: that says nothing about the file, so
    // the client hears the system's words, as for a launch that failed, and not that the
    // file's digest was empty.
    std::string reply = failure_text(hashed.error());
    log_.push_log(reply);
    return reply;
  }
  if (!matches(digest)) {
    return mismatch_message(digest, expected_);
  }
  if (hooks_.after_verification) {
    hooks_.after_verification();
  }
  // What runs is this frozen content: the file itself, kept unchanged since before the hash,
  // or a copy hashed once more as it was made; the file may have been rewritten in between,
  // and then its new digest is the answer.
  auto image = file->freeze();
  if (image && !matches(image->sha256())) {
    return mismatch_message(image->sha256(), expected_);
  }
  turn.release();
  if (hooks_.before_launch) {
    hooks_.before_launch();
  }

  // The old child's stop and the new launch happen under one holding of the lock, so two
  // concurrent starts can never leave a child running untracked.
  std::unique_lock lock(slot_.mutex_);
  stop_locked();
  std::string reply = launch_locked(params, image);
  if (!reply.empty()) {
    log_.push_log(reply);  // the ChildSlot lock is still held: slot before log, always
  }
  return reply;
}

std::string Supervisor::launch_locked(const StartParams& params,
                                      Result<platform::ProgramImage>& image) {
  if (params.arg.find('\0') != std::string::npos) {
    return std::string(NUL_IN_ARGUMENT);
  }
  if (!image) {
    return failure_text(image.error());
  }
  auto spawned =
      platform::spawn(*image, platform::from_text(params.path), platform::from_text(params.arg));
  if (!spawned) {
    return failure_text(spawned.error());
  }

  // The capture thread owns the read end; the record never holds it.
  auto pipe = std::make_shared<platform::PipeReader>(std::move(spawned->stderr_pipe));
  ChildRecord record{.process = std::move(spawned->process)};
  LogRing* log = &log_;
  try {
    hooks_.start_thread([pipe, log] { capture_lines(*pipe, *log); });
  } catch (const std::system_error& e) {
    // Without capture the child would write into a pipe nobody reads: do not keep it.
    end_child(std::move(record));
    return failure_text(platform::os_error(e.code().value()));
  } catch (const std::exception& e) {
    end_child(std::move(record));
    return std::string("the capture thread could not be started: ") + e.what();
  }
  slot_.record_ = std::move(record);
  return {};
}

std::string Supervisor::stop_process() {
  std::lock_guard lock(slot_.mutex_);
  stop_locked();
  return {};
}

void Supervisor::stop_locked() {
  if (!slot_.record_) {
    return;
  }
  ChildRecord record = std::move(*slot_.record_);
  slot_.record_.reset();
  end_child(std::move(record));
}

void Supervisor::end_child(ChildRecord record) {
  // Every failure here is swallowed: the caller can do nothing about it, and the slot ends
  // up empty in any case.
  const Result<void> terminated =
      hooks_.terminate ? hooks_.terminate(record.process) : record.process.terminate();
  if (terminated) {
    (void)record.process.wait(std::nullopt);
  } else {
    // Termination refused: either the child has ended already (then this returns at once),
    // or it still runs and may never end; after a while it is let go, untracked.
    (void)record.process.wait(hooks_.refused_stop_wait);
  }
}

std::string_view expected_sha256() {
  return EXPECTED_SHA256;
}

ChildSlot& child_slot() {
  // Deliberately leaked, like the log: detached capture threads may outlive everything.
  static ChildSlot* const slot = new ChildSlot();
  return *slot;
}

namespace {

Supervisor& process_supervisor() {
  static Supervisor* const supervisor =
      new Supervisor(std::string(EXPECTED_SHA256), log_ring(), child_slot());
  return *supervisor;
}

}  // namespace

std::string start_process(StartParams params, std::stop_token abandoned) {
  return process_supervisor().start_process(params, std::move(abandoned));
}

std::string stop_process() {
  return process_supervisor().stop_process();
}

}  // namespace tamber::hub
