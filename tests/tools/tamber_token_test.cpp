// The token program as the packages run it: the built executable, in folders of the test's
// own, checked by what it leaves on disk and what it prints.
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string PROGRAM = TAMBER_TOKEN_PATH;

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
  long max_resident_kib = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Runs the program with `args`; `file_size_limit`: the largest file it may write (RLIMIT_FSIZE,
// with SIGXFSZ ignored, so that a write past it fails with EFBIG as on a full disk);
// `in_child`: what the child does before the program starts (its own root, a system call
// taken away), returning false when it could not. The output goes to pipes, which the limit
// does not cut; it is small enough to wait for the end first.
Outcome run(const std::vector<std::string>& args,
            std::optional<rlim_t> file_size_limit = std::nullopt,
            const std::function<bool()>& in_child = {}, const std::string& program = PROGRAM) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
      ::_exit(127);
    if (in_child && !in_child())
      ::_exit(126);
    if (file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        ::_exit(127);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome result;
  int status = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
    result.exit_code = WEXITSTATUS(status);
  result.max_resident_kib = usage.ru_maxrss;
  result.out = read_all(out[0]);
  result.err = read_all(err[0]);
  return result;
}

bool is_token(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

// No run prints a token: nothing that looks like one, and not the one on disk.
void expect_no_token_printed(const Outcome& r, const std::string& token = "") {
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_FALSE(std::regex_search(r.out, hex64)) << r.out;
  EXPECT_FALSE(std::regex_search(r.err, hex64)) << r.err;
  if (!token.empty()) {
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(r.err.find(token), std::string::npos);
  }
}

struct Rights {
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool operator==(const Rights&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rights& r) {
  return os << r.owner << ":" << r.group << " 0" << std::oct << r.mode << std::dec;
}

Rights rights_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

bool is_root() {
  return ::geteuid() == 0;
}

gid_t users_gid() {
  const group* g = ::getgrnam("users");
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

class TamberToken : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/tamber-token-test-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    scratch_ = name;
    folder_ = scratch_ / "private";
    file_ = folder_ / "token";
  }
  void TearDown() override {
    if (mounted_)
      ::umount2(folder_.parent_path().c_str(), MNT_DETACH);
    fs::remove_all(scratch_);
  }

  // The rights the program gives without --readers: the caller's own.
  static Rights private_folder() { return {::geteuid(), ::getegid(), 0700}; }
  static Rights private_file() { return {::geteuid(), ::getegid(), 0600}; }

  fs::path scratch_;
  fs::path folder_;
  fs::path file_;
  bool mounted_ = false;
};

// ---- what FILE held before, and whether the run keeps it -----------------------------------

constexpr const char* GOOD_TOKEN =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct ContentCase {
  const char* what;
  std::optional<std::string> before;  // nothing: no file
  bool replace_flag;
  bool kept;
  std::string why = "";         // what the one line on standard error says; "" for none
  mode_t mode = 0600;           // the file's mode before the run
  uid_t owner = 0;              // its owner, when root runs the test
  std::size_t sparse_size = 0;  // grown to this size (a hole after `before`) when not 0
};

class TokenContent : public TamberToken, public testing::WithParamInterface<ContentCase> {};

TEST_P(TokenContent, KeepsOnlyAPrivatePlausibleTokenAndSaysWhyItReplacesOne) {
  const ContentCase& c = GetParam();
  SCOPED_TRACE(c.what);
  if (c.owner != 0 && !is_root())
    GTEST_SKIP() << "giving a file to another user needs root";
  if (c.before) {
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
    write_file(file_, *c.before);
    if (c.sparse_size != 0) {
      ASSERT_EQ(::truncate(file_.c_str(), static_cast<off_t>(c.sparse_size)), 0);
    }
    ASSERT_EQ(::chmod(file_.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(file_.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
  }
  std::vector<std::string> args;
  if (c.replace_flag)
    args.push_back("--replace");
  args.push_back(file_.string());
  const Outcome r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  if (c.why.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_EQ(r.err,
              "tamber-token: writing a new token to '" + file_.string() + "': " + c.why + "\n");
  }
  const std::string after = read_file(file_);
  if (c.kept) {
    EXPECT_EQ(after, *c.before);
  } else {
    EXPECT_TRUE(is_token(after)) << after.substr(0, 100);
  }
  expect_no_token_printed(r, after);
  EXPECT_EQ(rights_of(folder_), private_folder());
  EXPECT_EQ(rights_of(file_), private_file());
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
  // What it reads of a file is bounded: a 1 GiB file is not read whole.
  EXPECT_LT(r.max_resident_kib, 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenContent,
    testing::Values(
        ContentCase{"no folder, no file", std::nullopt, false, false},
        ContentCase{"a token", GOOD_TOKEN, false, true},
        ContentCase{"a token after a byte order mark, with a line break",
                    std::string("\xef\xbb\xbf") + GOOD_TOKEN + "\r\n", false, true},
        ContentCase{"32 characters with a space inside", "an administrator's own token 123", false,
                    true},
        ContentCase{"a token of 4096 bytes", std::string(4096, 'k'), false, true},
        ContentCase{"a token, readable by the owner alone", GOOD_TOKEN, false, true, "", 0400},
        ContentCase{"a token readable by its group", GOOD_TOKEN, false, true, "", 0640},
        ContentCase{"empty", "", false, false, "it holds no token"},
        ContentCase{"white space only", " \t\r\n\r\n", false, false, "it holds no token"},
        ContentCase{"Unicode white space only", "\xc2\xa0\xe3\x80\x80\n", false, false,
                    "it holds no token"},
        ContentCase{"byte order mark only", "\xef\xbb\xbf", false, false, "it holds no token"},
        ContentCase{"one letter", "x", false, false, "its token is shorter than 32 characters"},
        ContentCase{"31 characters", std::string(31, 'k'), false, false,
                    "its token is shorter than 32 characters"},
        ContentCase{"64 NUL bytes", std::string(64, '\0'), false, false,
                    "it holds other characters than printable ASCII"},
        ContentCase{"a token with a control character inside",
                    std::string(GOOD_TOKEN).insert(10, "\x1b"), false, false,
                    "it holds other characters than printable ASCII"},
        ContentCase{"bytes that are no UTF-8", std::string(GOOD_TOKEN) + "\xff\xfe", false, false,
                    "it holds other characters than printable ASCII"},
        ContentCase{"UTF-8 beyond ASCII", std::string(GOOD_TOKEN) + "\xc3\xa9", false, false,
                    "it holds other characters than printable ASCII"},
        ContentCase{"4097 bytes", std::string(4097, 'k'), false, false,
                    "it is larger than 4096 bytes"},
        ContentCase{"a token followed by 1 GiB", GOOD_TOKEN, false, false,
                    "it is larger than 4096 bytes", 0600, 0, std::size_t{1} << 30},
        ContentCase{"a token others could read", GOOD_TOKEN, false, false,
                    "others had access to it (mode 0604)", 0604},
        ContentCase{"a token anyone could write", GOOD_TOKEN, false, false,
                    "others had access to it (mode 0666)", 0666},
        ContentCase{"a token its group could write", GOOD_TOKEN, false, false,
                    "its group could write it (mode 0620)", 0620},
        ContentCase{"a token of another user's", GOOD_TOKEN, false, false,
                    "it belonged to uid 65534", 0600, 65534},
        ContentCase{"a token, with --replace", GOOD_TOKEN, true, false},
        ContentCase{"no file, with --replace", std::nullopt, true, false}));

TEST_F(TamberToken, ReplaceWritesAnotherTokenEachTime) {
  ASSERT_EQ(run({file_.string()}).exit_code, 0);
  const std::string first = read_file(file_);
  const Outcome again = run({file_.string()});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(read_file(file_), first);
  const Outcome replaced = run({"--replace", file_.string()});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  const std::string second = read_file(file_);
  EXPECT_TRUE(is_token(second));
  EXPECT_NE(second, first);
  expect_no_token_printed(replaced, second);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
}

// ---- rights, fixed on every run -------------------------------------------------------------

TEST_F(TamberToken, WrongModesAreFixedAndTheTokenKept) {
  fs::create_directory(folder_);
  write_file(file_, GOOD_TOKEN);
  ::chmod(folder_.c_str(), 02511);
  ::chmod(file_.c_str(), 04500);
  const Outcome r = run({file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(file_), GOOD_TOKEN);
  EXPECT_EQ(rights_of(folder_), private_folder());
  EXPECT_EQ(rights_of(file_), private_file());
}

struct ReadersCase {
  const char* what;
  bool numeric;  // the group as its gid rather than its name
};

class TokenReaders : public TamberToken, public testing::WithParamInterface<ReadersCase> {};

TEST_P(TokenReaders, GroupReadersGetTheGroupAndFolderAndFileAreFixed) {
  SCOPED_TRACE(GetParam().what);
  if (!is_root())
    GTEST_SKIP() << "giving files to another group needs root";
  const gid_t users = users_gid();
  if (users == static_cast<gid_t>(-1))
    GTEST_SKIP() << "no group 'users' on this machine";
  const std::string readers = GetParam().numeric ? std::to_string(users) : "users";

  // A fresh one.
  Outcome r = run({"--readers", readers, file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string token = read_file(file_);
  EXPECT_TRUE(is_token(token));
  expect_no_token_printed(r, token);
  EXPECT_EQ(rights_of(folder_), (Rights{0, users, 0750}));
  EXPECT_EQ(rights_of(file_), (Rights{0, users, 0640}));

  // Wrong group and modes on both are put right; the token stays.
  ASSERT_EQ(::chown(folder_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(file_.c_str(), 0, 0), 0);
  ::chmod(folder_.c_str(), 0555);
  ::chmod(file_.c_str(), 0400);
  r = run({"--readers", readers, file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(file_), token);
  EXPECT_EQ(rights_of(folder_), (Rights{0, users, 0750}));
  EXPECT_EQ(rights_of(file_), (Rights{0, users, 0640}));

  // Without readers: root's alone again.
  r = run({file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(file_), token);
  EXPECT_EQ(rights_of(folder_), (Rights{0, 0, 0700}));
  EXPECT_EQ(rights_of(file_), (Rights{0, 0, 0600}));

  // A replaced token has the readers' rights too.
  r = run({"--readers", readers, "--replace", file_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(read_file(file_), token);
  EXPECT_EQ(rights_of(file_), (Rights{0, users, 0640}));
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
}

INSTANTIATE_TEST_SUITE_P(Table, TokenReaders,
                         testing::Values(ReadersCase{"group name", false},
                                         ReadersCase{"numeric gid", true}));

// ---- usage ----------------------------------------------------------------------------------

struct UsageCase {
  const char* what;
  std::vector<std::string> args;  // "FILE" stands for the test's token file
};

class TokenUsage : public TamberToken, public testing::WithParamInterface<UsageCase> {};

TEST_P(TokenUsage, ExitsWithTwoAndTouchesNothing) {
  SCOPED_TRACE(GetParam().what);
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args)
    args.push_back(a == "FILE" ? file_.string() : a);
  const Outcome r = run(args);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tamber-token: ")) << r.err;
  EXPECT_NE(r.err.find("\nusage: tamber-token [--readers GROUP] [--replace] FILE\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(folder_));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenUsage,
    testing::Values(UsageCase{"no arguments", {}}, UsageCase{"no FILE", {"--replace"}},
                    UsageCase{"unknown flag", {"--bogus", "FILE"}},
                    UsageCase{"flag with a value", {"--replace=yes", "FILE"}},
                    UsageCase{"--readers without its value", {"FILE", "--readers"}},
                    UsageCase{"--readers empty", {"--readers", "", "FILE"}},
                    UsageCase{"--readers twice", {"--readers", "0", "--readers", "0", "FILE"}},
                    UsageCase{"two files", {"FILE", "FILE"}}));

TEST_F(TamberToken, HelpPrintsUsageAndExitCodes) {
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("usage: tamber-token [--readers GROUP] [--replace] FILE\n"));
  for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  "})
    EXPECT_NE(r.out.find(code), std::string::npos) << code;
  EXPECT_EQ(r.err, "");
}

// ---- failures: exit 1, one line, FILE as it was, no temporary file --------------------------

struct FailureCase {
  const char* what;
  std::vector<std::string> args;     // "FILE" stands for the test's token file
  std::optional<rlim_t> size_limit;  // the largest file the program may write
  std::string message;               // what the one line on standard error holds
};

class TokenFailure : public TamberToken, public testing::WithParamInterface<FailureCase> {};

TEST_P(TokenFailure, ExitsWithOneAndLeavesTheFileAsItWas) {
  const FailureCase& c = GetParam();
  SCOPED_TRACE(c.what);
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  write_file(file_, "");  // no token: the run tries to write one
  ::chmod(file_.c_str(), 0600);
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(a == "FILE" ? file_.string() : a);
  const Outcome r = run(args, c.size_limit);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("tamber-token: ")) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  expect_no_token_printed(r);
  EXPECT_EQ(read_file(file_), "");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenFailure,
    testing::Values(
        // A write cut short (as on a full disk): no short token is left.
        FailureCase{"the write stops after 10 bytes",
                    {"--replace", "FILE"},
                    10,
                    "writing the temporary file"},
        FailureCase{
            "no room for a single byte", {"--replace", "FILE"}, 0, "writing the temporary file"},
        FailureCase{"a group that does not exist",
                    {"--readers", "no-such-group-x", "FILE"},
                    std::nullopt,
                    "group 'no-such-group-x': no such group"}));

TEST_F(TamberToken, NoFolderIsMadeForAnUnknownGroup) {
  const Outcome r = run({"--readers", "no-such-group-x", file_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(TamberToken, OneLevelOfFolderIsMade) {
  const fs::path deep = scratch_ / "missing" / "private" / "token";
  const Outcome r = run({deep.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("creating the folder"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(scratch_ / "missing"));
}

TEST_F(TamberToken, ARootFolderIsRefused) {
  const Outcome r = run({"/tamber-token-test-no-such-token"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("root folder"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists("/tamber-token-test-no-such-token"));
}

TEST_F(TamberToken, ASymbolicLinkIsNotFollowed) {
  fs::create_directory(folder_);
  write_file(scratch_ / "elsewhere", "");
  ::chmod((scratch_ / "elsewhere").c_str(), 0644);
  fs::create_symlink(scratch_ / "elsewhere", file_);
  const Outcome r = run({file_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(read_file(scratch_ / "elsewhere"), "");
  EXPECT_EQ(rights_of(scratch_ / "elsewhere").mode, 0644U);
  EXPECT_TRUE(fs::is_symlink(file_));
}

// On a small file system that is full, and on one mounted read-only (root only: mounts).
struct MountCase {
  const char* what;
  bool read_only;  // else full
  std::string message;
};

class TokenOnMount : public TamberToken, public testing::WithParamInterface<MountCase> {};

TEST_P(TokenOnMount, ExitsWithOneAndLeavesTheFileAsItWas) {
  const MountCase& c = GetParam();
  SCOPED_TRACE(c.what);
  if (!is_root())
    GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path mount_point = scratch_ / "mnt";
  fs::create_directory(mount_point);
  if (::mount("tamber-token-test", mount_point.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  mounted_ = true;
  folder_ = mount_point / "private";
  file_ = folder_ / "token";
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  write_file(file_, "");
  ::chmod(file_.c_str(), 0600);
  if (c.read_only) {
    ASSERT_EQ(::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  } else {
    // Fill it to the last byte.
    const int fd = ::open((mount_point / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  const Outcome r = run({file_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  expect_no_token_printed(r);
  EXPECT_EQ(read_file(file_), "");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
}

INSTANTIATE_TEST_SUITE_P(Table, TokenOnMount,
                         testing::Values(MountCase{"full", false, "No space left on device"},
                                         MountCase{"read-only", true, "Read-only file system"}));

// ---- hostile paths: refused, and nothing changed -------------------------------------------

// Owner, group, mode and link target of everything under `root` (not into mount points the
// test made), by path relative to it.
struct Entry {
  uid_t owner;
  gid_t group;
  mode_t mode;
  std::string target;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.owner << ":" << e.group << " 0" << std::oct << e.mode << std::dec << " "
            << e.target;
}

std::map<std::string, Entry> snapshot(const fs::path& root, const std::set<std::string>& skip) {
  std::map<std::string, Entry> entries;
  const auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return;
    std::string target;
    if (S_ISLNK(st.st_mode))
      target = fs::read_symlink(path).string();
    entries[fs::relative(path, root).string()] = {st.st_uid, st.st_gid, st.st_mode, target};
  };
  add(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (skip.contains(fs::relative(it->path(), root).string())) {
      it.disable_recursion_pending();
      continue;
    }
    add(it->path());
  }
  return entries;
}

// The program in a root of the test's own (a private mount namespace, so the bind mounts end
// with the run): the system's `mounted` folders (/usr, /proc, ...), the program, and whatever
// the test put there.
// With `without_openat2` the kernel answers openat2 with ENOSYS, as one before 5.6 does, so
// that the walk that stands in for it is what runs.
std::function<bool()> in_root(const fs::path& root, const std::vector<std::string>& mounted,
                              bool without_openat2) {
  return [root, mounted, without_openat2] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return false;
    for (const std::string& dir : mounted) {
      if (::mount(("/" + dir).c_str(), (root / dir).c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
          0)
        return false;
    }
    if (::mount(PROGRAM.c_str(), (root / "tamber-token").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
      return false;
    if (without_openat2) {
      sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    }
    return true;
  };
}

struct HostileCase {
  const char* what;
  std::string file;          // as given, inside the test's root
  int exit_code;             // 1: refused; 0: done
  std::string message;       // what the line on standard error holds
  std::string changes = "";  // the one folder that may change (relative to the root)
};

class HostilePath : public TamberToken,
                    public testing::WithParamInterface<std::tuple<HostileCase, bool>> {};

TEST_P(HostilePath, IsRefusedAndNothingChanges) {
  const HostileCase& c = std::get<0>(GetParam());
  const bool without_openat2 = std::get<1>(GetParam());
  SCOPED_TRACE(std::string(c.what) + (without_openat2 ? ", by the walk without openat2" : ""));
  if (!is_root())
    GTEST_SKIP() << "a root of the test's own, and other users' folders, need root";
  const fs::path root = scratch_ / "root";
  const auto dir = [&](const std::string& path, mode_t mode, uid_t owner = 0) {
    fs::create_directories(root / path);
    ASSERT_EQ(::chown((root / path).c_str(), owner, 0), 0);
    ASSERT_EQ(::chmod((root / path).c_str(), mode), 0);
  };
  const auto link = [&](const std::string& target, const std::string& path) {
    fs::create_symlink(target, root / path);
  };
  dir("", 0755);
  dir("usr", 0755);
  dir("proc", 0555);
  write_file(root / "tamber-token", "");
  // The loader and the libraries where the system has them: under /usr (merged) or not.
  std::vector<std::string> mounted = {"usr", "proc"};
  for (const char* lib : {"lib", "lib64"}) {
    const fs::path host = fs::path("/") / lib;
    if (fs::is_symlink(host)) {
      link(fs::read_symlink(host).string(), lib);
    } else if (fs::is_directory(host)) {
      dir(lib, 0755);
      mounted.push_back(lib);
    }
  }
  dir("srv", 0755);
  dir("srv/priv", 0700);
  write_file(root / "srv/priv/token", GOOD_TOKEN);
  ::chmod((root / "srv/priv/token").c_str(), 0600);
  dir("srv/shared", 0770);
  dir("victim", 0755);
  write_file(root / "victim/file", "");
  ::chmod((root / "victim/file").c_str(), 0644);
  dir("tmp", 01777);
  dir("home/user", 0755, 65534);
  dir("links", 0755);
  link("/victim", "links/dir");
  link("/", "links/root");
  link("/srv", "srv/mid");
  link("/victim/file", "srv/priv/link-token");

  const std::set<std::string> skip(mounted.begin(), mounted.end());
  std::map<std::string, Entry> before = snapshot(root, skip);
  const Outcome r =
      run({c.file}, std::nullopt, in_root(root, mounted, without_openat2), "/tamber-token");
  if (r.exit_code == 126)
    GTEST_SKIP() << "no root of the test's own here (a mount namespace with bind mounts)";
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  if (c.exit_code != 0) {
    EXPECT_TRUE(r.err.starts_with("tamber-token: refusing '" + c.file + "'") ||
                r.err.starts_with("tamber-token: refusing the folder '"))
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  expect_no_token_printed(r, GOOD_TOKEN);
  std::map<std::string, Entry> after = snapshot(root, skip);
  if (!c.changes.empty()) {
    EXPECT_EQ(rights_of(root / c.changes), (Rights{0, 0, 0700}));
    EXPECT_EQ(names_in(root / c.changes), std::set<std::string>{"token"});
    std::erase_if(after, [&](const auto& e) { return e.first.starts_with(c.changes); });
    std::erase_if(before, [&](const auto& e) { return e.first.starts_with(c.changes); });
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePath,
    testing::Combine(
        testing::Values(
            HostileCase{"a symbolic link to a folder", "/links/dir/token", 1, "symbolic link"},
            HostileCase{"a missing folder beyond a link", "/links/dir/new/token", 1,
                        "symbolic link"},
            HostileCase{"a link in the middle of the path", "/srv/mid/priv/token", 1,
                        "symbolic link"},
            HostileCase{"a link at the end of the path", "/srv/priv/link-token", 1,
                        "symbolic link"},
            HostileCase{"a link to the root", "/links/root/token", 1, "symbolic link"},
            HostileCase{"the root", "/token", 1, "root folder"},
            HostileCase{"the root as /./", "/./token", 1, "root folder"},
            HostileCase{"the root as //", "//token", 1, "root folder"},
            HostileCase{"the root through ..", "/proc/../token", 1, "root folder"},
            HostileCase{"the root through .. of a folder", "/srv/priv/../../token", 1,
                        "root folder"},
            HostileCase{"the root as the working folder", "token", 1, "root folder"},
            HostileCase{"the sticky shared folder", "/tmp/token", 1,
                        "others may write to it (mode 1777)"},
            HostileCase{"a folder its group may write", "/srv/shared/token", 1,
                        "others may write to it (mode 0770)"},
            HostileCase{"another user's folder", "/home/user/token", 1, "it belongs to uid 65534"},
            HostileCase{"root's own folder, its token kept", "/srv/priv/token", 0, "", ""},
            HostileCase{"root's own folder, relative", "srv/priv/token", 0, "", ""},
            HostileCase{"a new folder in another user's folder", "/home/user/new/token", 0, "",
                        "home/user/new"}),
        testing::Bool()));

// A user who owns the folder's parent swaps the folder for a link to another folder, back and
// forth, while the program runs again and again: whatever it meets, it changes nothing outside
// the folder and leaves no temporary file anywhere.
TEST_F(TamberToken, AFolderSwappedForALinkMidRunChangesNothingElse) {
  if (!is_root())
    GTEST_SKIP() << "another user swapping root's folder needs root";
  const gid_t users = users_gid();
  if (users == static_cast<gid_t>(-1))
    GTEST_SKIP() << "no group 'users' on this machine";
  constexpr uid_t USER = 65534;
  const fs::path parent = scratch_ / "parent";
  const fs::path victim = scratch_ / "victim";
  fs::create_directories(parent);
  fs::create_directories(victim);
  ASSERT_EQ(::chown(parent.c_str(), USER, USER), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  const fs::path folder = parent / "priv";
  const fs::path other = parent / "link";
  const std::string readers = std::to_string(users);
  ASSERT_EQ(run({"--readers", readers, (folder / "token").string()}).exit_code, 0);
  fs::create_symlink(victim, other);
  const Rights victim_before = rights_of(victim);
  const Rights parent_before = rights_of(parent);

  const pid_t swapper = ::fork();
  if (swapper == 0) {
    // From inside the parent: the test's scratch folder is root's alone.
    if (::chdir(parent.c_str()) != 0 || ::setgid(USER) != 0 || ::setuid(USER) != 0)
      ::_exit(1);
    for (;;)
      ::syscall(SYS_renameat2, AT_FDCWD, "priv", AT_FDCWD, "link", 2 /* RENAME_EXCHANGE */);
  }
  ASSERT_GT(swapper, 0);
  int exits[2] = {0, 0};
  for (int round = 0; round < 1000; ++round) {
    const Outcome r = run({"--readers", readers, "--replace", (folder / "token").string()});
    ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.exit_code << " " << r.err;
    ++exits[r.exit_code];
    if (r.exit_code == 1) {
      ASSERT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    }
    expect_no_token_printed(r);
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  std::cout << "runs that did their work: " << exits[0] << ", refused: " << exits[1] << "\n";
  EXPECT_GT(exits[1], 0) << "no run met the link: the swap did not happen";
  EXPECT_EQ(rights_of(victim), victim_before);
  EXPECT_TRUE(names_in(victim).empty());
  EXPECT_EQ(rights_of(parent), parent_before);
  const fs::path real = fs::is_symlink(folder) ? other : folder;
  EXPECT_EQ(rights_of(real), (Rights{0, users, 0750}));
  EXPECT_EQ(names_in(real), std::set<std::string>{"token"});
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"priv", "link"}));
}

// ---- ACLs: no reader beyond those named ------------------------------------------------------

constexpr std::uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04, ACL_MASK = 0x10,
                        ACL_OTHER = 0x20;

// A POSIX ACL in the kernel's extended-attribute form: version 2, then (tag, permissions, id).
std::string acl(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> es) {
  std::string blob = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : es) {
    const std::uint32_t values[] = {tag, perm, id};
    blob += static_cast<char>(values[0] & 0xff);
    blob += static_cast<char>(values[0] >> 8);
    blob += static_cast<char>(values[1] & 0xff);
    blob += static_cast<char>(values[1] >> 8);
    for (int i = 0; i < 4; ++i)
      blob += static_cast<char>((values[2] >> (8 * i)) & 0xff);
  }
  return blob;
}

// `perm` for `user`, besides the owner's and the group's entries, under `mask` (which the
// mode shows as the group's bits).
std::string acl_granting(uid_t user, std::uint16_t perm, std::uint16_t mask) {
  constexpr std::uint32_t NONE = 0xffffffff;
  return acl({{ACL_USER_OBJ, 7, NONE},
              {ACL_USER, perm, user},
              {ACL_GROUP_OBJ, 0, NONE},
              {ACL_MASK, mask, NONE},
              {ACL_OTHER, 0, NONE}});
}

bool has_xattr(const fs::path& path, const char* name) {
  return ::lgetxattr(path.c_str(), name, nullptr, 0) >= 0;
}

struct AclCase {
  const char* what;
  std::string folder_default;  // the folder's default ACL ("" for none)
  std::string folder_access;   // the folder's access ACL
  std::string file_access;     // an existing good token's access ACL; no file when ""
  bool kept;
};

class TokenAcl : public TamberToken, public testing::WithParamInterface<AclCase> {};

TEST_P(TokenAcl, LeavesNoAclOnFolderOrFile) {
  const AclCase& c = GetParam();
  SCOPED_TRACE(c.what);
  fs::create_directory(folder_);
  ::chmod(folder_.c_str(), 0700);
  if (::setxattr(folder_.c_str(), "system.posix_acl_access", acl_granting(65534, 5, 5).data(),
                 acl_granting(65534, 5, 5).size(), 0) != 0)
    GTEST_SKIP() << "no POSIX ACLs on the file system of " << folder_ << ": "
                 << std::strerror(errno);
  ASSERT_EQ(::removexattr(folder_.c_str(), "system.posix_acl_access"), 0);
  ::chmod(folder_.c_str(), 0700);
  for (const auto& [name, value] : {std::pair{"system.posix_acl_default", c.folder_default},
                                    std::pair{"system.posix_acl_access", c.folder_access}}) {
    if (!value.empty()) {
      ASSERT_EQ(::setxattr(folder_.c_str(), name, value.data(), value.size(), 0), 0) << name;
    }
  }
  if (!c.file_access.empty()) {
    write_file(file_, GOOD_TOKEN);
    ::chmod(file_.c_str(), 0600);
    ASSERT_EQ(::setxattr(file_.c_str(), "system.posix_acl_access", c.file_access.data(),
                         c.file_access.size(), 0),
              0);
  }
  // Folder 0750 after the ACL's mask: group has no write, so it is taken over.
  std::vector<std::string> args;
  const gid_t users = users_gid();
  const bool readers = is_root() && users != static_cast<gid_t>(-1);
  if (readers) {
    args = {"--readers", std::to_string(users)};
  }
  args.push_back(file_.string());
  const Outcome r = run(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (c.kept) {
    EXPECT_EQ(read_file(file_), GOOD_TOKEN);
  } else {
    EXPECT_TRUE(is_token(read_file(file_)));
    EXPECT_NE(read_file(file_), GOOD_TOKEN);
  }
  if (!c.kept && !c.file_access.empty()) {
    EXPECT_NE(r.err.find("an ACL entry gives another user or group access to it"),
              std::string::npos)
        << r.err;
  }
  for (const fs::path& path : {folder_, file_}) {
    EXPECT_FALSE(has_xattr(path, "system.posix_acl_access")) << path;
  }
  EXPECT_FALSE(has_xattr(folder_, "system.posix_acl_default"));
  EXPECT_EQ(rights_of(file_).mode, readers ? 0640U : 0600U);
  EXPECT_EQ(rights_of(folder_).mode, readers ? 0750U : 0700U);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{"token"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TokenAcl,
    testing::Values(AclCase{"a default ACL on the folder for another user",
                            acl_granting(65534, 4, 7), "", "", false},
                    AclCase{"an access ACL on the folder for another user", "",
                            acl_granting(65534, 5, 5), "", false},
                    AclCase{"an access ACL on the token for another user", "", "",
                            acl_granting(65534, 4, 4), false},
                    AclCase{"an ACL on the token for another user that the mask hides", "", "",
                            acl({{ACL_USER_OBJ, 6, 0xffffffff},
                                 {ACL_USER, 4, 65534},
                                 {ACL_GROUP_OBJ, 0, 0xffffffff},
                                 {ACL_MASK, 0, 0xffffffff},
                                 {ACL_OTHER, 0, 0xffffffff}}),
                            false}));

}  // namespace
