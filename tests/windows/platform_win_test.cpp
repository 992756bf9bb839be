// The Win32 halves of the platform layer, run as a Windows executable (under Wine in CI).
#include <windows.h>
// After windows.h, which they need.
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/file.hpp"
#include "platform/handle.hpp"
#include "platform/loopback_peer.hpp"
#include "platform/os_string.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/process_win.hpp"
#include "platform/program_file.hpp"
#include "platform/program_image_win.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"
#include "platform/windows_command_line.hpp"

namespace tamber::platform {
namespace {

namespace fs = std::filesystem;

struct LossyCase {
  const char* what;
  std::wstring utf16;
  std::string utf8;
};

class ToTextLossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(ToTextLossy, ConvertsUtf16AndReplacesUnpairedSurrogates) {
  EXPECT_EQ(to_text_lossy(GetParam().utf16), GetParam().utf8) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToTextLossy,
    ::testing::Values(
        LossyCase{"empty", L"", ""}, LossyCase{"ASCII", L"--auth-token-file", "--auth-token-file"},
        LossyCase{"two-byte form", L"caf\u00e9", "caf\xc3\xa9"},
        LossyCase{"three-byte form", L"\u20ac\uFFFF", "\xe2\x82\xac\xef\xbf\xbf"},
        LossyCase{"surrogate pair", L"\xD83D\xDE00", "\xf0\x9f\x98\x80"},
        LossyCase{"highest code point", L"\xDBFF\xDFFF", "\xf4\x8f\xbf\xbf"},
        LossyCase{"lone high surrogate", L"a\xD800z", "a\xef\xbf\xbdz"},
        LossyCase{"lone low surrogate", L"a\xDC00z", "a\xef\xbf\xbdz"},
        LossyCase{"high surrogate at the end", L"a\xD83D", "a\xef\xbf\xbd"},
        LossyCase{"pair in the wrong order", L"\xDE00\xD83D", "\xef\xbf\xbd\xef\xbf\xbd"},
        LossyCase{"two highs then a low", L"\xD83D\xD83D\xDE00", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
        LossyCase{"NUL kept", std::wstring(L"a\0b", 3), std::string("a\0b", 3)}));

struct FromTextCase {
  const char* what;
  std::string utf8;
  std::wstring utf16;
};

class FromText : public ::testing::TestWithParam<FromTextCase> {};

TEST_P(FromText, ConvertsUtf8AndReplacesIllFormedBytes) {
  EXPECT_EQ(from_text(GetParam().utf8), GetParam().utf16) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FromText,
    ::testing::Values(FromTextCase{"empty", "", L""},
                      FromTextCase{"service name", "TamberHelperService", L"TamberHelperService"},
                      FromTextCase{"two-byte form", "caf\xc3\xa9", L"caf\u00e9"},
                      FromTextCase{"four-byte form", "\xf0\x9f\x98\x80", L"\xD83D\xDE00"},
                      FromTextCase{"ill-formed byte", "a\xffz", L"a\uFFFDz"},
                      FromTextCase{"cut-off sequence", "a\xe2\x82", L"a\uFFFD"},
                      FromTextCase{"encoded surrogate", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"}));

TEST(SystemErrorText, IsTheSystemsTextWithoutTrailingWhiteSpace) {
  for (std::int64_t code : {2, 5, 109, 232, 1063, 10048}) {
    const std::string text = system_error_text(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_NE(text.back(), ' ') << code;
    EXPECT_EQ(text.find('\n'), std::string::npos) << code << ": " << text;
  }
  const Error e = os_error(2);
  EXPECT_EQ(e.os_code(), 2);
  EXPECT_EQ(e.message(), system_error_text(2));
}

TEST(SystemErrorText, NamesACodeTheSystemHasNoTextFor) {
  const std::string text = system_error_text(0x2FFFFFFF);
  EXPECT_EQ(text.rfind("OS Error 805306367 (FormatMessageW() returned error ", 0), 0u) << text;
}

TEST(SystemErrorText, LastErrorIsReadFromTheThread) {
  ::SetLastError(ERROR_ACCESS_DENIED);
  const Error e = last_os_error();
  EXPECT_EQ(e.os_code(), 5);
}

TEST(SystemErrorText, ResourceShortageIsTheSystemsLackOfHandlesOrMemory) {
  for (DWORD code : {ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY,
                     ERROR_NO_SYSTEM_RESOURCES}) {
    EXPECT_TRUE(is_resource_shortage(os_error(code))) << code;
    EXPECT_TRUE(is_resource_shortage(Error("opening", os_error(code)))) << code;
  }
  for (DWORD code :
       {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_INVALID_NAME}) {
    EXPECT_FALSE(is_resource_shortage(os_error(code))) << code;
  }
  EXPECT_FALSE(is_resource_shortage(Error("not the system's")));
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tamber-win-test-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(Files, ReadsTheWholeFile) {
  const fs::path p = dir_ / "token";
  std::string content(40000, 'x');
  content += "\r\nend";
  std::ofstream(p, std::ios::binary) << content;
  Result<std::string> r = read_whole_file(p.native());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r.value(), content);
}

TEST_F(Files, ReadsAFileThatAnotherHandleHoldsOpenForWriting) {
  const fs::path p = dir_ / "held";
  UniqueHandle writer(::CreateFileW(p.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(writer);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.get(), "tok", 3, &written, nullptr));
  Result<std::string> r = read_whole_file(p.native());
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r.value(), "tok");
}

TEST_F(Files, FailuresCarryTheSystemsCode) {
  Result<std::string> missing = read_whole_file((dir_ / "missing").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);

  Result<std::string> directory = read_whole_file(dir_.native());
  EXPECT_FALSE(directory);

  // A NUL would cut the name short and name another file.
  const fs::path p = dir_ / "a";
  std::ofstream(p, std::ios::binary) << "tok";
  Result<std::string> nul = read_whole_file(p.native() + std::wstring(L"\0b", 2));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().os_code(), ERROR_INVALID_NAME);
}

// ---- the path process creation loads the program from ------------------------------------

struct LaunchPathCase {
  const char* what;
  std::wstring final_path;
  std::wstring launch_path;
};

class PlainLaunchPath : public ::testing::TestWithParam<LaunchPathCase> {};

TEST_P(PlainLaunchPath, IsThePlainFormWhereItNamesTheSameFile) {
  EXPECT_EQ(plain_launch_path(GetParam().final_path), GetParam().launch_path) << GetParam().what;
}

const std::wstring LONG_NAME(300, L'x');
const std::wstring LONGEST_NAME(MAX_PATH - 1 - 7, L'y');  // "C:\dir\" + this: 259 characters

INSTANTIATE_TEST_SUITE_P(
    Table, PlainLaunchPath,
    ::testing::Values(
        LaunchPathCase{"drive letter", L"\\\\?\\C:\\dir\\prog.exe", L"C:\\dir\\prog.exe"},
        LaunchPathCase{"UNC", L"\\\\?\\UNC\\server\\share\\prog.exe",
                       L"\\\\server\\share\\prog.exe"},
        LaunchPathCase{"longest that fits", L"\\\\?\\C:\\dir\\" + LONGEST_NAME,
                       L"C:\\dir\\" + LONGEST_NAME},
        LaunchPathCase{"longer than MAX_PATH", L"\\\\?\\C:\\dir\\" + LONG_NAME,
                       L"\\\\?\\C:\\dir\\" + LONG_NAME},
        // Win32's path rules would name another file.
        LaunchPathCase{"trailing dot", L"\\\\?\\C:\\dir\\prog.", L"\\\\?\\C:\\dir\\prog."},
        LaunchPathCase{"trailing space", L"\\\\?\\C:\\dir\\prog ", L"\\\\?\\C:\\dir\\prog "},
        LaunchPathCase{"dot-dot", L"\\\\?\\C:\\dir\\..\\prog.exe", L"\\\\?\\C:\\dir\\..\\prog.exe"},
        LaunchPathCase{"volume without a drive letter",
                       L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\prog.exe",
                       L"\\\\?\\Volume{12345678-1234-1234-1234-123456789abc}\\prog.exe"}));

TEST_F(Files, HeldProgramIsLaunchedByItsPlainPath) {
  const fs::path p = dir_ / "program.exe";
  std::ofstream(p, std::ios::binary) << "MZ";
  auto file = ProgramFile::open(p.native());
  ASSERT_TRUE(file) << file.error().describe();
  ASSERT_TRUE(file->sha256());
  auto image = file->freeze();
  ASSERT_TRUE(image) << image.error().describe();
  EXPECT_TRUE(image->runs_own_file());
  const std::wstring& launch = ProgramImageAccess::launch_path(*image);
  EXPECT_NE(launch.rfind(L"\\\\?\\", 0), 0u) << to_text_lossy(launch);
  EXPECT_TRUE(fs::equivalent(launch, p)) << to_text_lossy(launch);
}

// The system's own split of a command line (shell32's CommandLineToArgvW), which ours must
// match.
std::vector<OsString> system_split(const wchar_t* line) {
  struct LocalFreer {
    void operator()(wchar_t** p) const { ::LocalFree(p); }
  };
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> argv(::CommandLineToArgvW(line, &count));
  std::vector<OsString> out;
  if (argv) {
    for (int k = 0; k < count; ++k)
      out.emplace_back(argv.get()[k]);
  }
  return out;
}

TEST(CommandLine, IsTheProcessCommandLineSplit) {
  const std::vector<OsString> args = process_command_line();
  ASSERT_FALSE(args.empty());
  EXPECT_FALSE(args[0].empty());
  EXPECT_EQ(args, system_split(::GetCommandLineW()));
}

// Lines that begin with a program name, as every process command line does (the system
// gives an empty line a name of its own).
TEST(CommandLine, SplitsAsTheSystemDoes) {
  const std::vector<std::wstring> lines{
      L"app.exe",
      L"C:\\svc\\tamber-helper.exe --auth-token-file C:\\t\\token",
      L"\"C:\\Program Files\\Tamber\\tamber-helper.exe\" --auth-token-file \"C:\\a b\\t\"",
      L"p  a\tb   c ",
      L"p a \"\" \"\" b",
      L"p a\"b c\"d",
      L"p a\\\"b",
      L"p \"a\\\\\" b",
      L"p a\\\\\\\"b",
      L"p \"a\\\\\\\\\"",
      L"p C:\\a\\\\b\\",
      L"p \"a b",
      L"p \" \"",
      L"p a\\\\",
      L"p \u00e9\xD83D\xDE00",
  };
  for (const std::wstring& line : lines) {
    SCOPED_TRACE(to_text_lossy(line));
    EXPECT_EQ(split_windows_command_line(line), system_split(line.c_str()));
  }
}

TEST(Socket, ListeningSocketIsNotInherited) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(boost::asio::ip::tcp::v4());
  const auto handle = reinterpret_cast<HANDLE>(static_cast<SOCKET>(acceptor.native_handle()));
  ASSERT_TRUE(::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  Result<void> r = set_not_inherited(acceptor.native_handle());
  ASSERT_TRUE(r) << r.error().describe();
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(handle, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
}

// ---- taking back the child an earlier instance left --------------------------------------

// The fixture child, built beside this test.
std::wstring fixture_child_path() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return (fs::path(self).parent_path() / L"tamber-fixture-child-win.exe").native();
}

// A job name of this test's own, so that no running service's child is ever met.
std::wstring test_job_name(const char* what) {
  return L"Global\\TamberHelperTest-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
         from_text(what);
}

Result<SpawnedChild> launch_fixture(const std::wstring& job_name, const std::wstring& arg) {
  const std::wstring path = fixture_child_path();
  auto file = ProgramFile::open(path);
  if (!file) {
    return std::move(file).error();
  }
  if (auto digest = file->sha256(); !digest) {
    return std::move(digest).error();
  }
  auto image = file->freeze();
  if (!image) {
    return std::move(image).error();
  }
  return spawn_in_job(job_name, *image, path, arg);
}

// What the child wrote to its standard error, once it holds `text` (or the pipe ended).
std::string read_until(PipeReader& pipe, const std::string& text) {
  std::string seen;
  char buffer[512];
  while (seen.find(text) == std::string::npos) {
    Result<std::size_t> got = pipe.read(buffer);
    if (!got || *got == 0) {
      break;
    }
    seen.append(buffer, *got);
  }
  return seen;
}

// The number after `key` in the child's report ("pid 123", "helper 456"); 0 when absent.
DWORD reported_id(const std::string& report, const std::string& key) {
  const std::size_t at = report.find(key + " ");
  return at == std::string::npos ? 0 : std::stoul(report.substr(at + key.size() + 1));
}

UniqueHandle open_process(DWORD id) {
  return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id));
}

bool has_ended(HANDLE process) {
  return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

DWORD exit_code(HANDLE process) {
  DWORD code = 0;
  return ::GetExitCodeProcess(process, &code) ? code : 0xFFFFFFFF;
}

bool in_job(HANDLE process, HANDLE job) {
  BOOL in = FALSE;
  if (!::IsProcessInJob(process, job, &in)) {
    ADD_FAILURE() << "IsProcessInJob: " << system_error_text(::GetLastError());
  }
  return in;
}

// Owner and DACL of a kernel object, in SDDL.
std::string object_sddl(HANDLE object) {
  SECURITY_DESCRIPTOR_CONTROL control{};
  DWORD revision = 0;
  DWORD needed = 0;
  ::GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                            0, &needed);
  std::vector<unsigned char> descriptor(needed);
  if (needed == 0 ||
      !::GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 descriptor.data(), needed, &needed) ||
      !::GetSecurityDescriptorControl(descriptor.data(), &control, &revision)) {
    return "unreadable";
  }
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor.data(), SDDL_REVISION_1,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return "unconvertible";
  }
  const std::string sddl = to_text_lossy(text);
  ::LocalFree(text);
  return sddl;
}

// A job that someone else made under the name before the service did.
UniqueHandle squat(const std::wstring& name, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return UniqueHandle();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  UniqueHandle job(::CreateJobObjectW(&attributes, name.c_str()));
  ::LocalFree(descriptor);
  return job;
}

// The SID of the account this test runs as, in SDDL.
std::wstring own_user_sid() {
  UniqueHandle token;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return L"";
  }
  token.reset(raw);
  std::vector<unsigned char> user(256);
  DWORD needed = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), static_cast<DWORD>(user.size()),
                             &needed)) {
    return L"";
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    return L"";
  }
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

constexpr std::chrono::milliseconds GENEROUS(60000);

TEST(TakeBackChild, NoJobOfTheNameIsNoChild) {
  Result<std::optional<LeftChild>> left = take_back_child_from(test_job_name("none"));
  ASSERT_TRUE(left) << left.error().describe();
  EXPECT_FALSE(left->has_value());
}

TEST(TakeBackChild, FindsTheChildOnceTheLaunchersHandlesAreGoneAndEndsIt) {
  const std::wstring name = test_job_name("left");
  UniqueHandle watched;
  DWORD id = 0;
  {
    Result<SpawnedChild> spawned = launch_fixture(name, L"left behind");
    ASSERT_TRUE(spawned) << spawned.error().describe();
    id = static_cast<DWORD>(spawned->process.id());
    watched = open_process(id);
    ASSERT_TRUE(watched);
    const std::string report = read_until(spawned->stderr_pipe, "crlf line");
    EXPECT_EQ(reported_id(report, "pid"), id) << report;
    // The launcher's handles and the pipe's read end go, as they do when the service ends.
  }
  ASSERT_FALSE(has_ended(watched.get()));

  // The child keeps the name alive, and the job is the service's alone.
  UniqueHandle by_name(::OpenJobObjectW(JOB_OBJECT_QUERY | READ_CONTROL, FALSE, name.c_str()));
  ASSERT_TRUE(by_name) << ::GetLastError();
  EXPECT_TRUE(in_job(watched.get(), by_name.get()));
  const std::string sddl = object_sddl(by_name.get());
  EXPECT_TRUE(std::regex_match(sddl, std::regex(R"(O:BAD:P?(\(A;;[^;]+;;;(SY|BA)\)){2})"))) << sddl;
  by_name.reset();

  Result<std::optional<LeftChild>> left = take_back_child_from(name);
  ASSERT_TRUE(left) << left.error().describe();
  ASSERT_TRUE(left->has_value());
  LeftChild& child = **left;
  EXPECT_EQ(child.process.id(), id);
  EXPECT_FALSE(child.stderr_pipe.has_value());  // its read end died with the launcher

  Result<bool> running = child.process.wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(running) << running.error().describe();
  EXPECT_FALSE(*running);
  EXPECT_FALSE(has_ended(watched.get()));

  Result<void> terminated = child.process.terminate();
  ASSERT_TRUE(terminated) << terminated.error().describe();
  Result<bool> ended = child.process.wait(GENEROUS);
  ASSERT_TRUE(ended) << ended.error().describe();
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(has_ended(watched.get()));
  EXPECT_EQ(exit_code(watched.get()), 1u);  // as a stop ends a child it launched itself

  // Its job still exists (this side holds it), but nothing runs there any more.
  Result<std::optional<LeftChild>> again = take_back_child_from(name);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_FALSE(again->has_value());
}

TEST(TakeBackChild, EndsTheWholeTreeAndWaitsForAllOfIt) {
  const std::wstring name = test_job_name("tree");
  UniqueHandle child;
  UniqueHandle helper;
  {
    Result<SpawnedChild> spawned = launch_fixture(name, L"!spawn-helper");
    ASSERT_TRUE(spawned) << spawned.error().describe();
    child = open_process(static_cast<DWORD>(spawned->process.id()));
    const std::string report = read_until(spawned->stderr_pipe, "helper tick");
    const DWORD helper_id = reported_id(report, "helper");
    ASSERT_NE(helper_id, 0u) << report;
    helper = open_process(helper_id);
    ASSERT_TRUE(helper);
  }
  Result<std::optional<LeftChild>> left = take_back_child_from(name);
  ASSERT_TRUE(left) << left.error().describe();
  ASSERT_TRUE(left->has_value());
  ASSERT_TRUE((*left)->process.terminate());
  Result<bool> ended = (*left)->process.wait(GENEROUS);
  ASSERT_TRUE(ended) << ended.error().describe();
  EXPECT_TRUE(*ended);
  // The wait is over only once every process of the job has gone.
  EXPECT_TRUE(has_ended(child.get()));
  EXPECT_TRUE(has_ended(helper.get()));
}

TEST(TakeBackChild, AJobWhoseProcessesHaveEndedIsNoChild) {
  const std::wstring name = test_job_name("ended");
  Result<SpawnedChild> spawned = launch_fixture(name, L"x");
  ASSERT_TRUE(spawned) << spawned.error().describe();
  // Someone keeps the job, and with it its name, after its child has ended.
  UniqueHandle kept(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, name.c_str()));
  ASSERT_TRUE(kept) << ::GetLastError();
  ASSERT_TRUE(spawned->process.terminate());
  Result<bool> ended = spawned->process.wait(GENEROUS);
  ASSERT_TRUE(ended && *ended);

  Result<std::optional<LeftChild>> left = take_back_child_from(name);
  ASSERT_TRUE(left) << left.error().describe();
  EXPECT_FALSE(left->has_value());
}

TEST(TakeBackChild, ALaunchJoinsTheServicesJobWhereAChildStillRuns) {
  const std::wstring name = test_job_name("join");
  Result<SpawnedChild> first = launch_fixture(name, L"first");
  ASSERT_TRUE(first) << first.error().describe();
  Result<SpawnedChild> second = launch_fixture(name, L"second");
  ASSERT_TRUE(second) << second.error().describe();
  UniqueHandle first_process = open_process(static_cast<DWORD>(first->process.id()));
  UniqueHandle second_process = open_process(static_cast<DWORD>(second->process.id()));

  // One job holds both, so that the next stop ends whatever still ran there.
  Result<std::optional<LeftChild>> left = take_back_child_from(name);
  ASSERT_TRUE(left) << left.error().describe();
  ASSERT_TRUE(left->has_value());
  EXPECT_EQ((*left)->process.id(), first->process.id());
  ASSERT_TRUE((*left)->process.terminate());
  Result<bool> ended = (*left)->process.wait(GENEROUS);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(has_ended(first_process.get()));
  EXPECT_TRUE(has_ended(second_process.get()));
}

struct SquatCase {
  const char* what;
  std::wstring sddl;  // "USER" stands for this test's own account
  const char* refusal;
};

void PrintTo(const SquatCase& c, std::ostream* out) {
  *out << c.what;
}

class SquattedJobName : public ::testing::TestWithParam<SquatCase> {};

TEST_P(SquattedJobName, IsNeitherTakenBackNorJoined) {
  const SquatCase& c = GetParam();
  const std::wstring name = test_job_name(c.what);
  std::wstring sddl = c.sddl;
  if (const std::size_t at = sddl.find(L"USER"); at != std::wstring::npos) {
    const std::wstring user = own_user_sid();
    ASSERT_FALSE(user.empty());
    sddl.replace(at, 4, user);
  }
  UniqueHandle squatter = squat(name, sddl);
  ASSERT_TRUE(squatter) << ::GetLastError();

  Result<std::optional<LeftChild>> left = take_back_child_from(name);
  ASSERT_FALSE(left) << "a job of another owner was taken back";
  EXPECT_NE(left.error().describe().find("is not the service's"), std::string::npos)
      << left.error().describe();
  EXPECT_NE(left.error().describe().find(c.refusal), std::string::npos) << left.error().describe();

  // A launch does not join it: its child gets a job of its own.
  Result<SpawnedChild> spawned = launch_fixture(name, L"own job");
  ASSERT_TRUE(spawned) << spawned.error().describe();
  UniqueHandle process = open_process(static_cast<DWORD>(spawned->process.id()));
  EXPECT_FALSE(in_job(process.get(), squatter.get()));
  EXPECT_TRUE(in_job(process.get(), nullptr));

  ASSERT_TRUE(spawned->process.terminate());
  Result<bool> ended = spawned->process.wait(GENEROUS);
  ASSERT_TRUE(ended && *ended);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SquattedJobName,
    ::testing::Values(SquatCase{"user_owned", L"O:USERD:(A;;GA;;;SY)(A;;GA;;;BA)", "its owner is"},
                      SquatCase{"open_to_everyone", L"O:BAD:(A;;GA;;;SY)(A;;GA;;;WD)",
                                "grants access to S-1-1-0"}),
    [](const ::testing::TestParamInfo<SquatCase>& param_info) { return param_info.param.what; });

// The owner of the client's end of a loopback connection made here is this very process,
// found in the system's table of connections with their owners.
TEST(LoopbackPeer, FindsTheProcessHoldingTheClientsEnd) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  boost::asio::ip::tcp::socket server = acceptor.accept();

  const Requester found = loopback_peer(server.local_endpoint(), server.remote_endpoint());
  // Wine 8 lists the connection but names no owner (process id 0, which the lookup takes for
  // none); Windows names it.
  if (!found.pid && ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine names no owner of a TCP connection";
  }
  ASSERT_TRUE(found.pid.has_value());
  EXPECT_EQ(*found.pid, ::GetCurrentProcessId());
  EXPECT_TRUE(found.program.ends_with("windows_platform_tests.exe")) << found.program;
  EXPECT_NE(found.user.find('\\'), std::string::npos) << found.user;

  const boost::asio::ip::tcp::endpoint elsewhere(
      server.remote_endpoint().address(),
      static_cast<unsigned short>(server.remote_endpoint().port() ^ 1));
  EXPECT_FALSE(loopback_peer(server.local_endpoint(), elsewhere).pid.has_value());
}

}  // namespace
}  // namespace tamber::platform
