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

namespace tamber::supervisor {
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

// The record's account of a start: which file, with which argument, both as the client gave
// them (quoted and cut, so that neither can run past its place in the line).
std::string start_subject(const StartParams& params) {
  return "start of " + platform::audit_quote(params.path) + " with argument " +
         platform::audit_quote(params.arg);
}

std::string requested_by(const platform::Requester& requester) {
  return "; requested by " + platform::describe(requester);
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

bool HashTurns::try_acquire_ForTesting() {
  std::lock_guard lock(mutex_);
  if (in_use_ >= limit_) {
    return false;
  }
  ++in_use_;
  return true;
}

std::size_t HashTurns::in_use_ForTesting() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::optional<std::int64_t> ChildSlot::child_id_ForTesting() const {
  std::lock_guard lock(mutex_);
  if (!record_) {
    return std::nullopt;
  }
  return record_->process.id();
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

Result<std::string> file_sha256_ForTesting(std::string_view path) {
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
  if (!hooks_.audit) {
    hooks_.audit = platform::write_audit;
  }
}

Supervisor::Supervisor(LogRing& log, ChildSlot& slot, SupervisorHooks hooks)
    : Supervisor(std::string(EXPECTED_SHA256), log, slot, std::move(hooks)) {}

std::string Supervisor::start_process(const StartParams& params, std::stop_token abandoned,
                                      const platform::Requester& requester) {
  auto record = [&](platform::AuditLevel level, const std::string& outcome) {
    hooks_.audit(level, start_subject(params) + " " + outcome + requested_by(requester));
  };
  auto refused = [&](const std::string& digest) {
    record(platform::AuditLevel::warning,
           "refused: its SHA-256 digest is " + digest + ", not the allowed one");
    return mismatch_message(digest, expected_);
  };
  auto given_up = [&] {
    record(platform::AuditLevel::info,
           "given up: the client went away before the file was verified");
    return mismatch_message("", expected_);
  };
  auto matches = [this](const std::string& digest) {
    // A file that cannot be read has the empty digest, which must not match even an empty or
    // malformed expected digest.
    return digest.size() == 64 && digest == expected_;
  };

  // Verification takes no lock of the slot: several requests may hash at once, as many as
  // there are turns. The turn covers both readings of the file, the hash and the copy.
  HashTurns& turns = hooks_.turns != nullptr ? *hooks_.turns : hash_turns();
  if (!turns.acquire(abandoned)) {
    return given_up();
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
    record(platform::AuditLevel::error, "failed: " + platform::audit_quote(reply));
    log_.push_line(reply);
    return reply;
  } else if (abandoned.stop_requested()) {
    return given_up();
  } else {
    // The client hears of an empty digest alone; the record says why there is none.
    record(platform::AuditLevel::warning, "refused: the file cannot be read: " +
                                              platform::audit_quote(failure_text(hashed.error())));
    return mismatch_message(digest, expected_);
  }
  if (!matches(digest)) {
    return refused(digest);
  }
  if (hooks_.after_verification) {
    hooks_.after_verification();
  }
  // What runs is this frozen content: the file itself, kept unchanged since before the hash,
  // or a copy hashed once more as it was made; the file may have been rewritten in between,
  // and then its new digest is the answer.
  auto image = file->freeze();
  if (image && !matches(image->sha256())) {
    return refused(image->sha256());
  }
  turn.release();
  if (hooks_.before_launch) {
    hooks_.before_launch();
  }

  // The old child's stop and the new launch happen under one holding of the lock, so two
  // concurrent starts can never leave a child running untracked.
  std::unique_lock lock(slot_.mutex_);
  const std::string stopped = stop_locked().what;
  std::string reply = launch_locked(params, image);
  const std::string allowed = stopped.empty() ? "allowed" : "allowed: " + stopped;
  if (!reply.empty()) {
    log_.push_line(reply);  // the ChildSlot lock is still held: slot before log, always
    record(platform::AuditLevel::error,
           allowed + ", but the launch failed: " + platform::audit_quote(reply));
  } else {
    record(platform::AuditLevel::info, (stopped.empty() ? "allowed: " : allowed + ", ") +
                                           "started pid " +
                                           std::to_string(slot_.record_->process.id()));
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
  ChildRecord record{.process = std::move(spawned->process)};
  if (std::optional<std::string> failed = start_capture(std::move(spawned->stderr_pipe))) {
    // Without capture the child would write into a pipe nobody reads: do not keep it.
    end_child(std::move(record));
    return std::move(*failed);
  }
  slot_.record_ = std::move(record);
  return {};
}

std::optional<std::string> Supervisor::start_capture(platform::PipeReader read_end) {
  auto pipe = std::make_shared<platform::PipeReader>(std::move(read_end));
  LogRing* log = &log_;
  try {
    hooks_.start_thread([pipe, log] { capture_lines(*pipe, *log); });
  } catch (const std::system_error& e) {
    return failure_text(platform::os_error(e.code().value()));
  } catch (const std::exception& e) {
    return std::string("the capture thread could not be started: ") + e.what();
  }
  return std::nullopt;
}

void Supervisor::take_back(platform::LeftChild left) {
  std::lock_guard lock(slot_.mutex_);
  ChildRecord record{.process = std::move(left.process)};
  if (slot_.record_) {
    end_child(std::move(record));
    return;
  }
  if (left.stderr_pipe) {
    // A capture that cannot start leaves the child tracked all the same: a stop must still
    // reach it, and its output still has the drain for a reader.
    (void)start_capture(std::move(*left.stderr_pipe));
  }
  slot_.record_ = std::move(record);
}

std::string Supervisor::stop_process(const platform::Requester& requester) {
  std::lock_guard lock(slot_.mutex_);
  const Ended stopped = stop_locked();
  hooks_.audit(
      stopped.failed ? platform::AuditLevel::error : platform::AuditLevel::info,
      "stop: " + (stopped.what.empty() ? std::string("no program was running") : stopped.what) +
          requested_by(requester));
  return {};
}

Supervisor::Ended Supervisor::stop_locked() {
  if (!slot_.record_) {
    return {};
  }
  ChildRecord record = std::move(*slot_.record_);
  slot_.record_.reset();
  return end_child(std::move(record));
}

Supervisor::Ended Supervisor::end_child(ChildRecord record) {
  // Every failure here is swallowed: the caller can do nothing about it, and the slot ends
  // up empty in any case. Only the record tells of it.
  const std::string pid = std::to_string(record.process.id());
  const Result<void> terminated =
      hooks_.terminate ? hooks_.terminate(record.process) : record.process.terminate();
  if (terminated) {
    (void)record.process.wait(std::nullopt);
    return {"ended pid " + pid};
  }
  // Termination refused: either the child has ended already (then this returns at once),
  // or it still runs and may never end; after a while it is let go, untracked.
  const Result<bool> ended = record.process.wait(hooks_.refused_stop_wait);
  if (ended && ended.value()) {
    return {"ended pid " + pid + " (it had ended by itself)"};
  }
  return {"pid " + pid + " could not be ended (" +
              platform::audit_quote(failure_text(terminated.error())) +
              "); it runs on, no longer tracked",
          true};
}

std::string_view expected_sha256_ForTesting() {
  return EXPECTED_SHA256;
}

}  // namespace tamber::supervisor
