// The supervisor with real child processes: the fixture child (tests/fixtures) reports what
// it received, and these tests check that and what reached the log.
#include "service/hub/supervisor/supervisor.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/audit.hpp"
#include "platform/program_file.hpp"
#include "platform/system_error.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "support/case_name.hpp"
#include "support/children.hpp"
#include "support/probes.hpp"

namespace tamber::supervisor {
namespace {

using tamber::test_support::CaseName;

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

using test_support::CaptureThreads;
using test_support::end_all_children;
using test_support::eventually;
using test_support::FIXTURE;
using test_support::fixture_digest;
using test_support::has_child_processes;
using test_support::process_exists;

// The log's entries.
Lines entries(const LogRing& log) {
  return test_support::split_log(log.text());
}

using platform::LaunchFrom;

// The result ends up in gtest parameter names, which may hold only letters, digits and
// underscores. Any value other than own_file is named SealedCopy.
std::string launch_from_name(LaunchFrom from) {
  return from == LaunchFrom::own_file ? "OwnFile" : "SealedCopy";
}

// Whether a launch of `path` runs the file itself here (it needs a read lease: the file's
// owner or CAP_LEASE, on a local file system).
bool own_file_launch_possible(const fs::path& path) {
  // Goes through open, hash and freeze and then asks the image how it would run. A failure at any
  // of these steps counts as "not possible", so callers skip their test on such a file system
  // instead of failing it.
  auto file = platform::ProgramFile::open(path.native());
  if (!file || !file->sha256()) {
    return false;
  }
  auto image = file->freeze();
  return image && image->runs_own_file();
}

// The state of a lease on the file `path` as /proc/locks shows it: "ACTIVE", "BREAKING" (someone
// waits to open it for writing), or empty for none.
std::string lease_state(const fs::path& path) {
  struct stat st {};
  // A file that is gone gives the same answer as a file without a lease. In the swap tests this
  // happens after the file is removed, and there the finished change ends the wait, not the lease
  // state.
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  // The colon keeps a shorter inode number from matching the tail of a longer one: inode 754
  // becomes ":754", which does not end "fe:00:11010754", while ":11010754" does.
  const std::string inode = ":" + std::to_string(st.st_ino);
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: LEASE  BREAKING  UNLCK 17034 fe:00:11010754 0 EOF"
    std::istringstream fields(line);
    // Extraction skips runs of blanks, so the double spaces in the sample do no harm: kind becomes
    // "LEASE", state "BREAKING" and file "fe:00:11010754". A line with fewer fields leaves the
    // later strings empty.
    std::string number, kind, state, type, pid, file;
    fields >> number >> kind >> state >> type >> pid >> file;
    // The size test has to come before the compare: for a field shorter than the inode text the
    // unsigned subtraction would wrap round, and compare would throw for a position past the end.
    if (kind == "LEASE" && file.size() > inode.size() &&
        file.compare(file.size() - inode.size(), inode.size(), inode) == 0) {
      return state;
    }
  }
  return {};
}

// Whether a process that is not ours to wait for still runs: a zombie has ended, and holds
// no descriptor any more.
bool process_running(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The command name stands in parentheses and may itself contain blanks and parentheses, so the
  // search runs from the end of the line. In "17 (a) b) S 1" the last parenthesis is the one after
  // "b", and the state letter S stands two characters behind it.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A digest is 64 hex digits, so any other length means the fixture could not be read. A fatal
    // failure in SetUp keeps the test body from running, where every launch would otherwise fail
    // for a misleading reason.
    ASSERT_EQ(fixture_digest().size(), 64u) << "fixture child missing: " << FIXTURE;
    // Many tests conclude from the absence of children that the supervisor waited for its own. A
    // child left over from an earlier test would spoil that conclusion.
    ASSERT_FALSE(has_child_processes());
    dir_ = fs::temp_directory_path() /
           ("tamber-supervisor-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // For a parameterised test the name contains a slash, as in "StreamsTheFileThroughSha256/Abc",
    // so more than one level may have to be created.
    fs::create_directories(dir_);
  }

  void TearDown() override {
    // Null in tests that never called make().
    if (supervisor_) {
      EXPECT_EQ(supervisor_->stop_process(), "");
    }
    if (has_child_processes()) {
      // A non-fatal failure, so that the clean-up below still runs and the next test's SetUp does
      // not fail over the same child.
      ADD_FAILURE() << "a child was left behind";
      end_all_children();
    }
    // The log must outlive every capture thread that writes into it.
    EXPECT_TRUE(threads_->wait_idle());
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Capture threads are started through a counter, so that a test can wait until every
  // child's output has been read to its end.
  Supervisor& make(SupervisorHooks hooks = {}, std::string expected = fixture_digest()) {
    // A test that brings its own start_thread keeps it, as the one with the throwing hook does.
    // The default captures a copy of the shared pointer, so the counter stays alive as long as the
    // hook does, whichever of the two the fixture destroys first.
    if (!hooks.start_thread) {
      hooks.start_thread = [threads = threads_](std::function<void()> body) {
        threads->start(std::move(body));
      };
    }
    supervisor_ = std::make_unique<Supervisor>(std::move(expected), log_, slot_, std::move(hooks));
    return *supervisor_;
  }

  // The supervisor the service runs: the built-in digest, with the test's log and slot.
  Supervisor& make_built_in() {
    SupervisorHooks hooks;
    hooks.start_thread = [threads = threads_](std::function<void()> body) {
      threads->start(std::move(body));
    };
    supervisor_ = std::make_unique<Supervisor>(log_, slot_, std::move(hooks));
    return *supervisor_;
  }

  std::string start(const std::string& arg) {
    return supervisor_->start_process(StartParams{FIXTURE, arg});
  }

  // Starts a child that reports its pid and sleeps; returns the pid.
  std::int64_t start_sleeper() {
    const std::size_t before = entries(log_).size();
    EXPECT_EQ(start("!pid;sleep"), "");
    EXPECT_TRUE(eventually([&] { return entries(log_).size() > before; }));
    const Lines now = entries(log_);
    const std::string& line = now.back();
    EXPECT_EQ(line.rfind("pid ", 0), 0u) << line;
    const std::int64_t pid = std::stoll(line.substr(4));
    EXPECT_EQ(test_support::Probe::child_id(slot_), pid);
    return pid;
  }

  // Lets every child that exits by itself be read to its end.
  void wait_for_capture() { ASSERT_TRUE(threads_->wait_idle()); }

  fs::path copy_fixture(const std::string& name) {
    const fs::path copy = dir_ / name;
    fs::copy_file(FIXTURE, copy);
    return copy;
  }

  fs::path write_file(const std::string& name, const std::string& content, fs::perms perms) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, before the permissions change.
    // That order lets a test ask for a file that even its owner may not write, such as the
    // read-only inputs of the digest tests.
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
    return path;
  }

  fs::path dir_;
  LogRing log_;
  ChildSlot slot_;
  std::shared_ptr<CaptureThreads> threads_ = std::make_shared<CaptureThreads>();
  std::unique_ptr<Supervisor> supervisor_;
};

// ---- file_sha256 and the mismatch reply ----------------------------------------------------

struct DigestCase {
  const char* name;
  std::string content;
  const char* digest;
};

class FileSha256Vectors : public SupervisorTest,
                          public ::testing::WithParamInterface<DigestCase> {};

TEST_P(FileSha256Vectors, StreamsTheFileThroughSha256) {
  const fs::path path = write_file("input", GetParam().content, fs::perms::owner_read);
  auto digest = file_sha256_ForTesting(path.string());
  ASSERT_TRUE(digest.ok()) << digest.error().describe();
  EXPECT_EQ(*digest, GetParam().digest);
}

// The inputs differ in how they fill SHA-256's 64-byte blocks. The 56-byte text does not fit one
// block together with its padding (56 + 1 + 8 = 65), so it takes two. The million bytes are 244
// reads of 4096 and a last one of 576.
INSTANTIATE_TEST_SUITE_P(
    KnownVectors, FileSha256Vectors,
    ::testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc",
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Many 4096-byte reads and a short last one.
        DigestCase{"MillionA", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    CaseName{});

TEST_F(SupervisorTest, FileSha256FailsForWhatCannotBeRead) {
  EXPECT_FALSE(file_sha256_ForTesting((dir_ / "missing").string()).ok());
  EXPECT_FALSE(file_sha256_ForTesting(dir_.string()).ok());  // a directory
  EXPECT_FALSE(file_sha256_ForTesting("").ok());
  // A NUL must not cut the name short to that of an existing file.
  EXPECT_FALSE(file_sha256_ForTesting(FIXTURE + std::string("\0.txt", 5)).ok());
  // A FIFO neither blocks the open nor is read.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(file_sha256_ForTesting(fifo.string()).ok());
  EXPECT_FALSE(file_sha256_ForTesting("/dev/zero").ok());
}

TEST_F(SupervisorTest, MismatchMessageNamesBothDigests) {
  EXPECT_EQ(mismatch_message("abc", "def"),
            "The SHA256 hash of the program requesting execution is: abc. The helper program only "
            "allows execution of applications with the SHA256 hash: def.");
}

TEST_F(SupervisorTest, UnreadableFileGetsTheMismatchReplyWithAnEmptyDigest) {
  make();
  const std::string expected =
      "The SHA256 hash of the program requesting execution is: . The helper program only "
      "allows execution of applications with the SHA256 hash: " +
      fixture_digest() + ".";
  EXPECT_EQ(start(""), "") << "sanity: the fixture itself is allowed";
  // The allowed child must be read to its end before the log is copied. An entry arriving late
  // would otherwise look as if a mismatch had appended it.
  wait_for_capture();
  const Lines before = entries(log_);
  for (const std::string& path : {(dir_ / "missing").string(), dir_.string(), std::string()}) {
    EXPECT_EQ(supervisor_->start_process(StartParams{path, "x"}), expected) << path;
  }
  EXPECT_EQ(entries(log_), before) << "a mismatch appends nothing";
}

TEST_F(SupervisorTest, MismatchLeavesTheRunningChildAlone) {
  make();
  const std::int64_t pid = start_sleeper();
  std::string changed = "a copy that differs in one byte";
  const fs::path other = write_file("other", changed, fs::perms::owner_all);
  changed.back() = 'X';
  const fs::path one_byte_off = write_file("one-byte-off", changed, fs::perms::owner_all);
  for (const fs::path& path : {other, one_byte_off}) {
    const std::string digest = *file_sha256_ForTesting(path.string());
    EXPECT_EQ(supervisor_->start_process(StartParams{path.string(), "x"}),
              mismatch_message(digest, fixture_digest()));
  }
  EXPECT_EQ(test_support::Probe::child_id(slot_), pid);
  EXPECT_TRUE(process_exists(pid));
  EXPECT_EQ(entries(log_).size(), 1u);
}

// ---- hashing: bounded, and given up when nobody waits -----------------------------------

TEST(HashTurnsTest, NoMoreThanTheLimitAtOnceAndAWaitEndsWithItsClient) {
  HashTurns turns(2);
  const std::stop_source present;
  EXPECT_TRUE(test_support::Probe::try_acquire(turns));
  EXPECT_TRUE(turns.acquire(present.get_token()));
  EXPECT_FALSE(test_support::Probe::try_acquire(turns)) << "a third turn beside two";
  std::stop_source gone;
  gone.request_stop();
  EXPECT_FALSE(turns.acquire(gone.get_token()));
  EXPECT_EQ(test_support::Probe::in_use(turns), 2u);

  // A turn given back goes to whoever waits for one.
  bool got = false;
  std::thread waiter([&] { got = turns.acquire(present.get_token()); });
  turns.release();
  waiter.join();
  EXPECT_TRUE(got);
  // A client that goes while it waits gets none.
  std::stop_source leaving;
  bool leaving_got = true;
  std::thread leaver([&] { leaving_got = turns.acquire(leaving.get_token()); });
  leaving.request_stop();
  leaver.join();
  EXPECT_FALSE(leaving_got);
  EXPECT_EQ(test_support::Probe::in_use(turns), 2u);
}

TEST_F(SupervisorTest, HashingEndsOnceItsClientHasGone) {
  // Read to its end, this file would keep a core busy for minutes.
  const fs::path huge = dir_ / "huge";
  test_support::make_sparse_file(huge, std::uintmax_t{256} << 30);
  HashTurns turns(1);
  bool verified = false;
  SupervisorHooks hooks;
  hooks.turns = &turns;
  hooks.after_verification = [&] { verified = true; };
  make(std::move(hooks));
  const std::string unread = mismatch_message("", fixture_digest());

  std::stop_source client;
  std::string reply;
  std::thread request([&] {
    reply = supervisor_->start_process(StartParams{huge.string(), "x"}, client.get_token());
  });
  ASSERT_TRUE(eventually([&] { return test_support::Probe::in_use(turns) == 1; }))
      << "the hash never began";
  client.request_stop();
  request.join();
  EXPECT_EQ(reply, unread) << "the whole file was hashed";
  EXPECT_EQ(test_support::Probe::in_use(turns), 0u) << "the turn was not given back";

  // One that has gone before its turn came does not hash at all.
  EXPECT_EQ(supervisor_->start_process(StartParams{FIXTURE, "x"}, client.get_token()), unread);
  EXPECT_FALSE(verified);
  EXPECT_EQ(test_support::Probe::child_id(slot_), std::nullopt);
  EXPECT_TRUE(entries(log_).empty());
}

// ---- launch ------------------------------------------------------------------------------

TEST_F(SupervisorTest, StartLaunchesTheChildAndCapturesItsStandardError) {
  make();
  EXPECT_EQ(start("!identity;err=second line\\n;sleep"), "");
  EXPECT_TRUE(eventually([&] { return entries(log_).size() == 2; }));
  EXPECT_EQ(entries(log_), (Lines{"fixture child", "second line"}));
  EXPECT_TRUE(test_support::Probe::child_id(slot_).has_value());
}

TEST_F(SupervisorTest, StartWhileAChildRunsEndsTheOldOneFirst) {
  make();
  const std::int64_t first = start_sleeper();
  // The new child looks for the old one as its first act.
  EXPECT_EQ(start("!absent=" + std::to_string(first) + ";sleep"), "");
  EXPECT_TRUE(eventually([&] { return entries(log_).size() == 2; }));
  EXPECT_EQ(entries(log_).back(), "absent " + std::to_string(first));
  EXPECT_NE(test_support::Probe::child_id(slot_), first);
}

class ArgumentTest : public SupervisorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ArgumentTest, ChildReceivesExactlyTheOneArgument) {
  make();
  EXPECT_EQ(start(GetParam()), "");
  wait_for_capture();
  std::string escaped;
  // The byte must be unsigned. As a signed char 0xc3 would be negative, fail the range test in a
  // different way and print as more than two hex digits.
  for (unsigned char c : GetParam()) {
    // Rebuilds the fixture's way of reporting an argument: printable ASCII stays and everything
    // else, the backslash included, becomes \xNN. A tab is reported as \x09 and a backslash as
    // \x5c, so a report can be read in one way only.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      escaped.push_back(static_cast<char>(c));
    } else {
      // Room for the backslash, the x, two digits and the terminating NUL.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      escaped += hex;
    }
  }
  // The count of 2 is the program name and the argument. It holds for the empty argument too,
  // which must arrive as an empty string and not be dropped.
  EXPECT_EQ(entries(log_), (Lines{"argc 2", "arg " + escaped}));
}

// Values that a shell or a command line joined and split again would change: blanks at the ends,
// quotes, backslashes, a wildcard and a variable. None begins with "!", which the fixture takes as
// the start of a script.
INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentTest,
                         ::testing::Values("", "two words", " leading and trailing ", "tab\there",
                                           "quote\"inside", "back\\slash\\", "\\\"", "caf\xc3\xa9",
                                           "*", "$HOME"));

TEST_F(SupervisorTest, NulInTheArgumentIsALaunchFailure) {
  make();
  const std::int64_t pid = start_sleeper();
  const std::string reply = start(std::string("a\0b", 3));
  EXPECT_EQ(reply, "nul byte found in provided data");
  EXPECT_EQ(entries(log_).back(), reply);
  // Like every launch, it stopped the child before it.
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  EXPECT_FALSE(process_exists(pid));
}

TEST_F(SupervisorTest, ChildThatExitedByItselfIsReplacedByTheNextStart) {
  make();
  EXPECT_EQ(start("!exit=3"), "");
  wait_for_capture();
  EXPECT_TRUE(test_support::Probe::child_id(slot_).has_value()) << "nothing watches the child";
  EXPECT_EQ(start("!identity;sleep"), "");
  EXPECT_TRUE(eventually([&] { return entries(log_) == Lines{"fixture child"}; }));
}

// ---- both forms of launch: the file itself and the sealed copy ------------------------------

class LaunchFromTest : public SupervisorTest, public ::testing::WithParamInterface<LaunchFrom> {
 protected:
  Supervisor& make_for_path(std::string expected = fixture_digest()) {
    SupervisorHooks hooks;
    hooks.launch_from = GetParam();
    return make(std::move(hooks), std::move(expected));
  }
};

TEST_P(LaunchFromTest, ChildFindsItsOwnFileOrTheCopyAsItsExecutable) {
  const fs::path copy = copy_fixture("program");
  if (GetParam() == LaunchFrom::own_file && !own_file_launch_possible(copy)) {
    GTEST_SKIP() << "no read lease can be had on " << copy;
  }
  make_for_path();
  // The child has to sleep: the refusal to open its file for writing, checked below, lasts only
  // while the program runs.
  EXPECT_EQ(supervisor_->start_process(StartParams{copy.string(), "!exe;sleep"}), "");
  EXPECT_TRUE(eventually([&] { return entries(log_).size() == 1; }));
  if (GetParam() == LaunchFrom::own_file) {
    // The child reports the resolved path of its executable, while the temporary directory may be
    // reached through a symbolic link, so the expected path is resolved as well.
    EXPECT_EQ(entries(log_), Lines{"exe " + fs::canonical(copy).string()});
    // The system refuses to change the file of a running program.
    const int writer = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    // Saved at once, because a later call, such as the close, may overwrite errno.
    const int error = errno;
    if (writer >= 0) {
      ::close(writer);
    }
    EXPECT_LT(writer, 0);
    EXPECT_EQ(error, ETXTBSY);
  } else {
    // Linux shows a memory file under this form of name, always with "(deleted)", since it has no
    // entry in any directory.
    EXPECT_EQ(entries(log_), Lines{"exe /memfd:tamber-child (deleted)"});
  }
}

TEST_P(LaunchFromTest, FileWithoutExecutePermissionFailsToLaunch) {
  const fs::path copy = copy_fixture("no-exec");
  fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  make_for_path();
  const std::string reply = supervisor_->start_process(StartParams{copy.string(), ""});
  EXPECT_EQ(reply, "Permission denied (os error 13)");
  EXPECT_EQ(entries(log_), Lines{reply});
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
}

TEST_P(LaunchFromTest, FailureInsideTheNewProcessIsReportedAsTheLaunchFailure) {
  // Allowed by digest and executable, but no program: the exec itself fails, in the child.
  const fs::path text = write_file("text", "just text\n", fs::perms::owner_all);
  make_for_path(*file_sha256_ForTesting(text.string()));
  const std::string reply = supervisor_->start_process(StartParams{text.string(), ""});
  EXPECT_EQ(reply, "Exec format error (os error 8)");
  EXPECT_EQ(entries(log_), Lines{reply});
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
}

TEST_P(LaunchFromTest, ScriptIsRefusedEvenWhenAllowed) {
  // The interpreter would have to open the script again by a name, which could then be any
  // file: the launch offers it none.
  const fs::path script = write_file("script", "#!/bin/sh\necho ran >&2\n", fs::perms::owner_all);
  make_for_path(*file_sha256_ForTesting(script.string()));
  const std::string reply = supervisor_->start_process(StartParams{script.string(), ""});
  EXPECT_EQ(reply, "No such file or directory (os error 2)");
  EXPECT_EQ(entries(log_), Lines{reply});
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
}

TEST_P(LaunchFromTest, FileOnANoexecMountFailsToLaunch) {
  const char* noexec_dir = std::getenv("TAMBER_TEST_NOEXEC_DIR");
  if (noexec_dir == nullptr) {
    GTEST_SKIP() << "set TAMBER_TEST_NOEXEC_DIR to a writable directory on a noexec mount";
  }
  // The directory comes from outside and is shared by both launch forms and by other test runs, so
  // the name carries the pid and the form.
  const fs::path copy = fs::path(noexec_dir) / ("tamber-fixture-" + std::to_string(::getpid()) +
                                                launch_from_name(GetParam()));
  fs::copy_file(FIXTURE, copy, fs::copy_options::overwrite_existing);
  make_for_path();
  const std::string reply = supervisor_->start_process(StartParams{copy.string(), ""});
  // Removed before the checks, since this directory is not the one that TearDown clears.
  fs::remove(copy);
  EXPECT_EQ(reply, "Permission denied (os error 13)");
  EXPECT_EQ(entries(log_), Lines{reply});
}

INSTANTIATE_TEST_SUITE_P(Paths, LaunchFromTest,
                         ::testing::Values(LaunchFrom::own_file, LaunchFrom::sealed_copy),
                         [](const ::testing::TestParamInfo<LaunchFrom>& param_info) {
                           return launch_from_name(param_info.param);
                         });

TEST_F(SupervisorTest, FileOpenForWritingWhenTheStartArrivesRunsFromTheCopy) {
  const fs::path copy = copy_fixture("program");
  // Held open across the whole start. A read lease cannot be had on a file that is open for
  // writing, and exec of such a file fails with ETXTBSY, so only the copy can run.
  const int writer = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  make();
  EXPECT_EQ(supervisor_->start_process(StartParams{copy.string(), "!identity;exe"}), "");
  wait_for_capture();
  ::close(writer);
  EXPECT_EQ(entries(log_), (Lines{"fixture child", "exe /memfd:tamber-child (deleted)"}));
}

TEST(ResourceShortage, IsTheServicesOwnLackOfDescriptorsOrMemory) {
  for (int code : {EMFILE, ENFILE, ENOMEM}) {
    EXPECT_TRUE(platform::is_resource_shortage(platform::os_error(code))) << code;
    // The same code wrapped in an error with a context must still be recognised, since callers
    // meet it in that form.
    EXPECT_TRUE(platform::is_resource_shortage(Error("opening", platform::os_error(code)))) << code;
  }
  for (int code : {ENOENT, EACCES, EISDIR, EIO, EINVAL}) {
    EXPECT_FALSE(platform::is_resource_shortage(platform::os_error(code))) << code;
  }
  EXPECT_FALSE(platform::is_resource_shortage(Error("not the system's")));
}

TEST_F(SupervisorTest, OpeningThatFailsForWantOfDescriptorsIsReportedAsSuch) {
  make();
  const std::int64_t pid = start_sleeper();
  // Every descriptor below the limit taken: the next open fails with EMFILE.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 2;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    fillers.push_back(fd);
  }
  const int open_errno = errno;
  const std::string reply = start("!identity");
  for (int fd : fillers) {
    ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_EQ(open_errno, EMFILE);
  EXPECT_EQ(reply, "Too many open files (os error 24)");
  EXPECT_EQ(entries(log_).back(), reply);
  // Like a mismatch, it leaves the running child alone.
  EXPECT_EQ(test_support::Probe::child_id(slot_), pid);
  EXPECT_TRUE(process_exists(pid));
}

TEST_F(SupervisorTest, CaptureThreadThatCannotBeCreatedStopsTheChild) {
  SupervisorHooks hooks;
  hooks.start_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  make(std::move(hooks));
  const std::string reply = start("!sleep");
  EXPECT_EQ(reply, "Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(entries(log_), Lines{reply});
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  EXPECT_FALSE(has_child_processes());
}

// ---- stop --------------------------------------------------------------------------------

TEST_F(SupervisorTest, StopWithoutAChildAnswersEmpty) {
  make();
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_EQ(test_support::Probe::size(log_), 0u);
}

TEST_F(SupervisorTest, StopEndsTheChildAndEmptiesTheSlot) {
  make();
  const std::int64_t pid = start_sleeper();
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  EXPECT_FALSE(process_exists(pid)) << "ended and waited for";
  EXPECT_FALSE(has_child_processes());
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_EQ(entries(log_).size(), 1u) << "a stop appends nothing";
}

TEST_F(SupervisorTest, StopAfterTheChildExitedByItself) {
  make();
  EXPECT_EQ(start("!exit=0"), "");
  wait_for_capture();
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  EXPECT_FALSE(has_child_processes());
}

// ---- taking back a child an earlier instance left ------------------------------------------

// A child launched outside this supervisor, standing in for the one an earlier instance left
// running, as the start-up hands it over: its process, and its pipe when `with_pipe`; else the
// pipe stays in `kept` (the drain's part), so that the child keeps writing.
platform::LeftChild left_child(const std::string& arg, bool with_pipe,
                               std::optional<platform::PipeReader>& kept) {
  auto file = platform::ProgramFile::open(std::string(FIXTURE));
  EXPECT_TRUE(file && file->sha256());
  auto image = file->freeze();
  EXPECT_TRUE(image);
  auto spawned = platform::spawn(*image, FIXTURE, arg);
  EXPECT_TRUE(spawned) << spawned.error().describe();
  platform::LeftChild left{std::move(spawned->process), std::nullopt};
  (with_pipe ? left.stderr_pipe : kept) = std::move(spawned->stderr_pipe);
  return left;
}

struct TakeBackCase {
  const char* name;
  bool with_pipe;
  bool slot_taken;  // a child of this supervisor's own is tracked already
};

class TakeBackTest : public SupervisorTest, public ::testing::WithParamInterface<TakeBackCase> {};

// The child taken back is tracked as a launched one is: its later lines reach the log (when its
// pipe came with it), a stop ends it, a start stops it first; and there is never a second one.
TEST_P(TakeBackTest, TheChildTakenBackIsTrackedAsALaunchedOne) {
  const TakeBackCase& c = GetParam();
  make();
  std::optional<std::int64_t> own;
  if (c.slot_taken) {
    own = start_sleeper();
  }
  std::optional<platform::PipeReader> kept;
  platform::LeftChild left = left_child("!tick=100", c.with_pipe, kept);
  const std::int64_t pid = left.process.id();
  supervisor_->take_back(std::move(left));
  if (c.slot_taken) {
    EXPECT_EQ(test_support::Probe::child_id(slot_), own) << "the tracked child stays";
    EXPECT_TRUE(eventually([&] { return !process_running(pid); })) << "the left one is ended";
    return;
  }
  EXPECT_EQ(test_support::Probe::child_id(slot_), pid);
  if (c.with_pipe) {
    EXPECT_TRUE(eventually([&] {
      const Lines now = entries(log_);
      return std::count(now.begin(), now.end(), "tick 3") == 1;
    })) << log_.text();
  }
  const std::int64_t next = start_sleeper();
  EXPECT_FALSE(process_running(pid)) << "the start stopped the child taken back first";
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_FALSE(process_exists(next));
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeBackTest,
                         ::testing::Values(TakeBackCase{"WithItsPipe", true, false},
                                           TakeBackCase{"WithoutAPipe", false, false},
                                           TakeBackCase{"BesideATrackedChild", true, true}),
                         CaseName());

TEST_F(SupervisorTest, StopWhoseTerminationIsRefusedLetsGoAfterTheBoundedWait) {
  SupervisorHooks hooks;
  hooks.terminate = [](platform::ChildProcess&) -> Result<void> {
    return platform::os_error(EPERM);
  };
  hooks.refused_stop_wait = std::chrono::milliseconds(50);
  make(std::move(hooks));
  const std::int64_t pid = start_sleeper();
  EXPECT_EQ(supervisor_->stop_process(), "");
  EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  EXPECT_TRUE(process_exists(pid)) << "let go untracked, still running";
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), pid);
}

// ---- the administrators' record ----------------------------------------------------------

// Every start and stop leaves one record at its level, naming who asked, whatever came of it.
TEST_F(SupervisorTest, EachStartAndStopLeavesOneRecordWithWhoAsked) {
  struct Record {
    platform::AuditLevel level;
    std::string text;
  };
  auto records = std::make_shared<std::vector<Record>>();
  SupervisorHooks hooks;
  hooks.audit = [records](platform::AuditLevel level, std::string_view text) {
    records->push_back({level, std::string(text)});
  };
  bool refuse_termination = false;
  hooks.terminate = [&refuse_termination](platform::ChildProcess& child) -> Result<void> {
    if (refuse_termination) {
      return platform::os_error(EPERM);
    }
    return child.terminate();
  };
  hooks.refused_stop_wait = std::chrono::milliseconds(50);
  Supervisor& supervisor = make(std::move(hooks));
  const platform::Requester who{1000, 4242, "", "/usr/bin/client"};
  const std::string by = "; requested by uid 1000 pid 4242 (\"/usr/bin/client\")";
  const std::string fixture = platform::audit_quote(FIXTURE);
  using platform::AuditLevel;

  EXPECT_EQ(supervisor.stop_process(who), "");
  EXPECT_NE(supervisor.start_process(StartParams{(dir_ / "missing").string(), "a"}, {}, who), "");
  EXPECT_NE(supervisor.start_process(StartParams{"/bin/sh", "a"}, {}, who), "");
  EXPECT_EQ(supervisor.start_process(StartParams{FIXTURE, "!pid;sleep"}, {}, who), "");
  const std::string first = std::to_string(*test_support::Probe::child_id(slot_));
  EXPECT_EQ(supervisor.start_process(StartParams{FIXTURE, std::string("a\0b", 3)}, {}, who),
            "nul byte found in provided data");
  EXPECT_EQ(supervisor.start_process(StartParams{FIXTURE, "!pid;sleep"}, {}, who), "");
  const std::int64_t second = *test_support::Probe::child_id(slot_);
  refuse_termination = true;
  EXPECT_EQ(supervisor.stop_process(who), "");
  ::kill(static_cast<pid_t>(second), SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(second), &status, 0), second);

  const std::vector<Record> expected = {
      {AuditLevel::info, "stop: no program was running" + by},
      {AuditLevel::warning, "start of " + platform::audit_quote((dir_ / "missing").string()) +
                                " with argument \"a\" refused: the file cannot be read: "
                                "\"No such file or directory (os error 2)\"" +
                                by},
      {AuditLevel::warning,
       "start of \"/bin/sh\" with argument \"a\" refused: its SHA-256 "
       "digest is " +
           file_sha256_ForTesting("/bin/sh").value() + ", not the allowed one" + by},
      {AuditLevel::info,
       "start of " + fixture + " with argument \"!pid;sleep\" allowed: started pid " + first + by},
      {AuditLevel::error, "start of " + fixture + " with argument \"a\\x00b\" allowed: ended pid " +
                              first +
                              ", but the launch failed: \"nul byte found in provided "
                              "data\"" +
                              by},
      {AuditLevel::info, "start of " + fixture +
                             " with argument \"!pid;sleep\" allowed: started pid " +
                             std::to_string(second) + by},
      {AuditLevel::error, "stop: pid " + std::to_string(second) +
                              " could not be ended (\"Operation not permitted (os error 1)\"); it "
                              "runs on, no longer tracked" +
                              by},
  };
  ASSERT_EQ(records->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*records)[i].level, expected[i].level);
    EXPECT_EQ((*records)[i].text, expected[i].text);
  }
}

// ---- the child's own helper processes -----------------------------------------------------

struct TreeCase {
  const char* name;
  std::string script;  // starts a helper that reports its pid and outlives the child's script
};

class ChildTreeTest : public SupervisorTest, public ::testing::WithParamInterface<TreeCase> {};

TEST_P(ChildTreeTest, StopEndsTheHelpersTheChildStartedAndTheirOutput) {
  make();
  EXPECT_EQ(start(GetParam().script), "");
  // The one entry comes from the helper, which writes to the same pipe as the child. Its pid is
  // the only handle the test has on a process that is not its own child.
  ASSERT_TRUE(eventually([&] { return entries(log_).size() == 1; }));
  const std::string line = entries(log_).front();
  ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
  const std::int64_t helper = std::stoll(line.substr(4));
  EXPECT_TRUE(process_running(helper));

  EXPECT_EQ(supervisor_->stop_process(), "");
  // Capture ends once nobody holds the pipe any more: the helper has gone with the child.
  wait_for_capture();
  // Polled, because the helper closes its descriptors while it is still ending: the capture can be
  // over a moment before the process counts as gone.
  EXPECT_TRUE(eventually([&] { return !process_running(helper); }));
  // Nothing of it reaches the next child's log.
  EXPECT_EQ(start("!identity"), "");
  wait_for_capture();
  EXPECT_EQ(entries(log_), (Lines{line, "fixture child"}));
}

// In the first case the child ends by itself and leaves the helper behind, so the stop must reach
// a helper whose parent may be gone already. In the second it ends both together.
INSTANTIATE_TEST_SUITE_P(Cases, ChildTreeTest,
                         ::testing::Values(TreeCase{"ChildHasExited", "!spawn=pid,sleep;exit=0"},
                                           TreeCase{"ChildRuns", "!spawn=pid,sleep;sleep"}),
                         CaseName{});

// ---- capture through a real child --------------------------------------------------------

struct CaptureCase {
  const char* name;
  std::string script;
  Lines lines;
};

class CaptureTest : public SupervisorTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureTest, CutsTheChildsStandardErrorIntoEntries) {
  make();
  EXPECT_EQ(start(GetParam().script), "");
  wait_for_capture();
  EXPECT_EQ(entries(log_), GetParam().lines);
}

// Digits repeated in order, so fill(12) is "012345678901". A lost, doubled or reordered piece of a
// long line shows up, which a run of one character would hide.
std::string fill(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(static_cast<char>('0' + i % 10));
  }
  return out;
}

// One carriage return before a line feed goes with it, so "c\r\r\n" leaves "c\r", and one inside a
// line stays. A lone line feed is one empty entry, while no output is none. The invalid byte 0xff
// becomes U+FFFD, the bytes EF BF BD; its literal is split because the "b" behind it would be read
// as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureTest,
    ::testing::Values(
        CaptureCase{"CrLfAndLf", "!err=a\\r\\nb\\n", {"a", "b"}},
        CaptureCase{"NoFinalLf", "!err=a", {"a"}}, CaptureCase{"NothingWritten", "!exit=0", {}},
        CaptureCase{"OnlyLf", "!err=\\n", {""}},
        CaptureCase{"CrInsideAndDoubleCr", "!err=a\\rb\\n;err=c\\r\\r\\n", {"a\rb", "c\r"}},
        CaptureCase{"LineOfTwentyThousandBytes", "!fill=20000", {fill(20000)}},
        CaptureCase{"InvalidUtf8ThenValidLines",
                    "!err=a\\xffb\\n;err=next\\n;err=more",
                    {"a\xEF\xBF\xBD"
                     "b",
                     "next", "more"}},
        CaptureCase{
            "StandardOutputNotCaptured", "!out=to stdout\\n;err=to stderr\\n", {"to stderr"}},
        CaptureCase{"OutputOfAKilledChildIsKept", "!err=before exit\\n;exit=9", {"before exit"}}),
    CaseName{});

// ---- what the child inherits --------------------------------------------------------------

TEST_F(SupervisorTest, ChildInheritsOnlyTheStandardDescriptorsAndDefaultSignals) {
  // Descriptors a careless launch would hand on: a pipe, a listening socket and a file, none
  // of them close-on-exec.
  int extra_pipe[2];
  ASSERT_EQ(::pipe(extra_pipe), 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one and parallel runs do not collide.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  // Signal state a careless launch would hand on.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  // A blocked signal stays blocked across exec, so the child would start with SIGUSR1 blocked
  // unless the launch clears the mask. The old mask is kept to restore the test's own.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  struct sigaction ignore {};
  // Ignored rather than handled: exec resets handlers to the default by itself but leaves ignored
  // signals ignored, so only this state could reach the child.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_usr2 {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous_usr2), 0);

  make();
  EXPECT_EQ(start("!fds;signals"), "");
  wait_for_capture();

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGUSR2, &previous_usr2, nullptr);
  ::close(extra_pipe[0]);
  ::close(extra_pipe[1]);
  ::close(listener);
  ::close(file);

  std::string fds = "fds";
  for (int fd : {0, 1, 2}) {
    // Whether the child has 0 and 1 depends on whether the test was started with them, so they are
    // expected only if they are open here. With all three open the line is "fds 0 1 2", and any of
    // the extra descriptors would lengthen it.
    if (fd == 2 || ::fcntl(fd, F_GETFD) >= 0) {  // 2 is always the capture pipe
      fds += " " + std::to_string(fd);
    }
  }
  // Both masks are written as 16 hex digits, one bit for each of 64 signals. All zeros means that
  // neither the blocked SIGUSR1 nor the ignored SIGUSR2 came through.
  EXPECT_EQ(entries(log_), (Lines{fds, "sigblk 0000000000000000 sigign 0000000000000000"}));
}

// ---- the program that runs is the file that was hashed ------------------------------------

enum class Change { rename_over, rewrite_in_place, grow, remove };
// The two moments lie on either side of the sealed copy's making. A rewrite after the hash still
// gets into the copy and is refused, while one just before the launch finds the copy complete and
// changes nothing.
enum class When { after_verification, before_launch };

struct SwapCase {
  const char* name;
  When when;
  Change change;
  // Else nothing runs and the reply is the changed file's mismatch. A writer waits for the
  // lease that a launch of the file itself holds, so its change comes too late to matter.
  bool verified_runs_from_copy;
  bool verified_runs_from_own_file;
};

class SwapTest : public SupervisorTest,
                 public ::testing::WithParamInterface<std::tuple<SwapCase, LaunchFrom>> {};

TEST_P(SwapTest, WhatRunsIsTheVerifiedProgramOrNothing) {
  const auto& [change, from] = GetParam();
  const fs::path program = copy_fixture("program");
  if (from == LaunchFrom::own_file && !own_file_launch_possible(program)) {
    GTEST_SKIP() << "no read lease can be had on " << program;
  }
  const std::string impostor_text = "#!/bin/sh\necho impostor >&2\nsleep 600\n";
  const fs::path impostor = write_file("impostor", impostor_text, fs::perms::owner_all);
  // Writers open the file as any other process would, on a thread of their own, since they
  // may have to wait for the launch.
  auto write = [&](std::ios::openmode mode, const std::string& bytes) {
    return [&program, mode, bytes] {
      std::ofstream out(program, std::ios::binary | mode);
      out << bytes;
      return static_cast<bool>(out.flush());
    };
  };
  std::function<bool()> writer;
  switch (change.change) {
    case Change::rename_over:
      writer = [&] { return !::rename(impostor.c_str(), program.c_str()); };
      break;
    case Change::rewrite_in_place:
      writer = write(std::ios::trunc, impostor_text);
      break;
    case Change::grow:
      writer = write(std::ios::app, "appended");
      break;
    case Change::remove:
      writer = [&] { return fs::remove(program); };
      break;
  }
  std::thread writing;
  std::atomic<bool> written = false;
  std::atomic<bool> write_ok = false;
  bool waited = false;
  auto change_file = [&] {
    writing = std::thread([&] {
      write_ok = writer();
      written = true;
    });
    // Until the change is made, or the writer waits for the lease.
    EXPECT_TRUE(eventually([&] { return written || lease_state(program) == "BREAKING"; }));
    waited = !written;
  };
  SupervisorHooks hooks;
  hooks.launch_from = from;
  (change.when == When::after_verification ? hooks.after_verification : hooks.before_launch) =
      change_file;
  make(std::move(hooks));
  const std::string reply = supervisor_->start_process(StartParams{program.string(), "!identity"});
  ASSERT_TRUE(writing.joinable());
  writing.join();
  EXPECT_TRUE(write_ok) << "the change was made in the end";
  const bool writes = change.change == Change::rewrite_in_place || change.change == Change::grow;
  EXPECT_EQ(waited, writes && from == LaunchFrom::own_file);
  wait_for_capture();
  if (from == LaunchFrom::own_file ? change.verified_runs_from_own_file
                                   : change.verified_runs_from_copy) {
    EXPECT_EQ(reply, "");
    EXPECT_EQ(entries(log_), Lines{"fixture child"});
  } else {
    EXPECT_EQ(reply, mismatch_message(*file_sha256_ForTesting(program.string()), fixture_digest()));
    EXPECT_EQ(entries(log_), Lines{});
    EXPECT_FALSE(test_support::Probe::child_id(slot_).has_value());
  }
}

// Eight changes in two launch forms make sixteen tests, with names such as
// GrownAfterHashing_OwnFile. Just two of them expect a refusal: the file rewritten or grown after
// hashing and launched from the copy.
INSTANTIATE_TEST_SUITE_P(
    Seams, SwapTest,
    ::testing::Combine(
        ::testing::Values(
            SwapCase{"RenamedOverAfterHashing", When::after_verification, Change::rename_over, true,
                     true},
            SwapCase{"RewrittenAfterHashing", When::after_verification, Change::rewrite_in_place,
                     false, true},
            SwapCase{"GrownAfterHashing", When::after_verification, Change::grow, false, true},
            SwapCase{"RemovedAfterHashing", When::after_verification, Change::remove, true, true},
            SwapCase{"RenamedOverBeforeLaunch", When::before_launch, Change::rename_over, true,
                     true},
            SwapCase{"RewrittenBeforeLaunch", When::before_launch, Change::rewrite_in_place, true,
                     true},
            SwapCase{"GrownBeforeLaunch", When::before_launch, Change::grow, true, true},
            SwapCase{"RemovedBeforeLaunch", When::before_launch, Change::remove, true, true}),
        ::testing::Values(LaunchFrom::own_file, LaunchFrom::sealed_copy)),
    [](const ::testing::TestParamInfo<std::tuple<SwapCase, LaunchFrom>>& param_info) {
      return std::string(std::get<0>(param_info.param).name) + "_" +
             launch_from_name(std::get<1>(param_info.param));
    });

TEST_F(SupervisorTest, WriterArrivingDuringTheHashWaitsAndTheVerifiedBytesRun) {
  // Long enough to hash that the writer comes while it goes on; whenever it comes, what runs
  // is what was hashed.
  const fs::path program = copy_fixture("program");
  std::ofstream(program, std::ios::binary | std::ios::app) << std::string(32u << 20, '\0');
  if (!own_file_launch_possible(program)) {
    GTEST_SKIP() << "no read lease can be had on " << program;
  }
  const std::string digest = *file_sha256_ForTesting(program.string());
  int write_error = -1;
  std::atomic<bool> started = false;
  std::thread writer([&] {
    // As soon as the lease is there (the hash begins right after), or else once the start is
    // over.
    while (!started && lease_state(program).empty()) {
    }
    const int fd = ::open(program.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    write_error = fd >= 0 ? 0 : errno;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "impostor", 8), 8);
      ::close(fd);
    }
  });
  make({}, digest);
  const std::string reply = supervisor_->start_process(StartParams{program.string(), "!identity"});
  started = true;
  writer.join();
  wait_for_capture();
  EXPECT_EQ(reply, "");
  EXPECT_EQ(entries(log_), Lines{"fixture child"});
  // It waited for the launch to let go, or came once the program ran and was refused.
  EXPECT_TRUE(write_error == 0 || write_error == ETXTBSY) << write_error;
}

// ---- concurrent starts ---------------------------------------------------------------------

TEST_F(SupervisorTest, ConcurrentStartsNeverLeaveAChildUntracked) {
  make();
  constexpr int THREADS = 8;
  constexpr int STARTS_EACH = 4;
  std::atomic<int> launched = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < STARTS_EACH; ++i) {
        // Each start ends the child of the one before it, whichever thread that came from, so most
        // of the 32 children live only briefly. Each of them sleeps and would stay if the slot
        // lost track of it.
        if (start("!pid;sleep").empty()) {
          ++launched;
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(launched, THREADS * STARTS_EACH);
  // Ends the last child, the one that no later start replaced.
  EXPECT_EQ(supervisor_->stop_process(), "");
  // Every launched child ended and was waited for: none is left running, nor unreaped.
  EXPECT_FALSE(has_child_processes());
  wait_for_capture();
  // Children that wrote their pid before the next start ended them: all gone as well.
  for (const std::string& line : entries(log_)) {
    // Fewer than 32 lines are fine, since a child may be ended before it writes. A line that is
    // there must be whole, though: output of two children mixed into one entry would fail here.
    ASSERT_EQ(line.rfind("pid ", 0), 0u) << line;
    EXPECT_FALSE(process_exists(std::stoll(line.substr(4)))) << line;
  }
}

// ---- the supervisor of the built-in digest ---------------------------------------------------

TEST_F(SupervisorTest, TheBuiltInOneAllowsTheBuiltInDigest) {
  const std::string_view expected = expected_sha256_ForTesting();
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  Supervisor& supervisor = make_built_in();
  EXPECT_EQ(supervisor.start_process(StartParams{"/nonexistent/program", ""}),
            mismatch_message("", expected));
  EXPECT_EQ(supervisor.start_process(StartParams{FIXTURE, ""}),
            mismatch_message(fixture_digest(), expected));
  EXPECT_EQ(&supervisor.log(), &log_);
}

#ifdef TAMBER_DEMO_CHILD
// The default build allows the demo child that ships beside the service.
TEST_F(SupervisorTest, TheBuiltInOneStartsTheDemoChildEndToEnd) {
  ASSERT_EQ(file_sha256_ForTesting(TAMBER_DEMO_CHILD).value(), expected_sha256_ForTesting());
  Supervisor& supervisor = make_built_in();
  EXPECT_EQ(supervisor.start_process(StartParams{TAMBER_DEMO_CHILD, "tester"}), "");
  EXPECT_TRUE(eventually([&] {
    return supervisor.log().text().find("Hello from the Tamber demo child, tester!\n") !=
           std::string::npos;
  }));
  EXPECT_EQ(supervisor.stop_process(), "");
  EXPECT_FALSE(has_child_processes());
}
#endif

}  // namespace
}  // namespace tamber::supervisor
