#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system_error.hpp"
#include "service/windows/auth_token_file.hpp"
#include "service/windows/command_line_usage.hpp"
#include "service/windows/control_manager.hpp"
#include "service/windows/dispatch_error.hpp"
#include "service/windows/service_host.hpp"

namespace tamber::service_host {
namespace {

namespace fs = std::filesystem;
using platform::OsString;

class TokenFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() /
        ("tamber-token-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  OsString file(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.native();
  }
  OsString missing() const { return (dir_ / "missing").native(); }

  static std::string loaded(const std::vector<OsString>& args) {
    Result<control_api::AuthToken> r = load_auth_token(args);
    return r ? "ok:" + std::to_string(r->size()) : "error:" + r.error().message();
  }
  static bool token_is(const std::vector<OsString>& args, const std::string& expected) {
    Result<control_api::AuthToken> r = load_auth_token(args);
    return r && r->size() == expected.size() && r->matches(expected);
  }

  fs::path dir_;
};

// Arguments in the operating system's own form (UTF-16 on Windows).
OsString os(std::string_view text) {
  return platform::from_text(text);
}
const OsString FLAG = os("--auth-token-file");

TEST_F(TokenFiles, FlagRules) {
  const OsString good = file("good", "tok");
  EXPECT_TRUE(token_is({os("svc"), FLAG, good}, "tok"));
  EXPECT_EQ(loaded({}), "error:missing helper auth token file");
  EXPECT_EQ(loaded({os("svc")}), "error:missing helper auth token file");
  EXPECT_EQ(loaded({os("svc"), FLAG}), "error:missing helper auth token file");
  EXPECT_EQ(loaded({os("svc"), os("--auth-token-file=") + good}),
            "error:missing helper auth token file");
  EXPECT_EQ(loaded({os("svc"), os("--AUTH-TOKEN-FILE"), good}),
            "error:missing helper auth token file");
  EXPECT_TRUE(token_is({os("--AUTH-TOKEN-FILE"), missing(), FLAG, good}, "tok"));
  // Only the first occurrence counts, even when its file cannot be read.
  EXPECT_EQ(loaded({FLAG, missing(), FLAG, good}), "error:failed to read helper auth token");
  // The element after the flag is the path whatever it looks like.
  EXPECT_EQ(loaded({FLAG, FLAG}), "error:failed to read helper auth token");
}

TEST_F(TokenFiles, ContentRules) {
  struct Row {
    std::string content;
    std::string expected;  // the token, or "error:..."
  };
  const std::vector<Row> rows{
      {"  visible\r\n", "visible"},
      {"in side", "in side"},
      {"\t\x0b\x0c tok \xc2\x85\xc2\xa0\xe3\x80\x80", "tok"},  // U+0085, U+00A0, U+3000
      {"\xe2\x80\xa8tok\xe2\x80\xaf\xe2\x81\x9f", "tok"},      // U+2028, U+202F, U+205F
      {"\xe2\x80\x8btok", "\xe2\x80\x8btok"},                  // U+200B is not white space
      {"\xef\xbb\xbftok", "tok"},                              // one leading UTF-8 BOM goes
      {"\xef\xbb\xbf tok\r\n", "tok"},                         // before the trimming
      {"\xef\xbb\xbf\xef\xbb\xbftok", "\xef\xbb\xbftok"},      // a second one stays
      {" \xef\xbb\xbftok", "\xef\xbb\xbftok"},                 // and one after white space
      {"\xef\xbb\xbf\r\n", "error:empty helper auth token"},
      {"", "error:empty helper auth token"},
      {" \r\n\t \n", "error:empty helper auth token"},
      {"\xff\xfet\x00o\x00k\x00", "error:failed to read helper auth token"},  // UTF-16 BOM
      {"tok\xc3", "error:failed to read helper auth token"},
  };
  int i = 0;
  for (const Row& row : rows) {
    // Appended rather than "t" + ..., which trips a false -Wrestrict in GCC 12's <string>.
    std::string name = "t";
    name += std::to_string(i++);
    const OsString path = file(name, row.content);
    if (row.expected.rfind("error:", 0) == 0) {
      EXPECT_EQ(loaded({FLAG, path}), row.expected) << row.content;
    } else {
      EXPECT_TRUE(token_is({FLAG, path}, row.expected)) << row.content;
    }
  }
}

// A token file is read up to its bound and no further: a larger one is refused whole, however
// good its beginning, and the white space around a token counts towards the bound.
TEST_F(TokenFiles, ALargerFileThanTheBoundIsRefused) {
  const std::string token(AUTH_TOKEN_FILE_MAX_BYTES, 'k');
  EXPECT_TRUE(token_is({FLAG, file("at-bound", token)}, token));
  EXPECT_TRUE(token_is({FLAG, file("spaced", " " + token.substr(2) + "\n")}, token.substr(2)));
  for (const std::string& content :
       {token + "k", "tok" + std::string(AUTH_TOKEN_FILE_MAX_BYTES, ' ')}) {
    Result<control_api::AuthToken> r = load_auth_token({FLAG, file("large", content)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(),
              "failed to read helper auth token: the file is larger than 65536 bytes, which no "
              "token is");
  }
}

TEST(CommandLine, OnlyTheFlagAndItsValueOrHelp) {
  using Verdict = CommandLineCheck::Verdict;
  struct Row {
    std::vector<std::string> args;  // after the program
    Verdict verdict;
    std::string problem;
  };
  const std::vector<Row> rows{
      {{}, Verdict::run, ""},  // no token: the loader says so (exit 78)
      {{"--auth-token-file", "t"}, Verdict::run, ""},
      {{"--auth-token-file"}, Verdict::run, ""},            // the same
      {{"--auth-token-file", "--help"}, Verdict::run, ""},  // a path, whatever it looks like
      {{"--auth-token-file", "a", "--auth-token-file", "b"}, Verdict::run, ""},
      {{"--help"}, Verdict::help, ""},
      {{"--auth-token-file", "t", "--help"}, Verdict::help, ""},
      {{"--auth-token-file", "t", "--bogus", "extra"},
       Verdict::usage_error,
       "unknown option '--bogus'"},
      {{"--auth-token-file", "t", "extra"}, Verdict::usage_error, "unexpected argument 'extra'"},
      {{"-"}, Verdict::usage_error, "unexpected argument '-'"},
      {{"--"}, Verdict::usage_error, "unknown option '--'"},
      {{"--auth-token-file=t"}, Verdict::usage_error, "unknown option '--auth-token-file=t'"},
      {{"--AUTH-TOKEN-FILE", "t"}, Verdict::usage_error, "unknown option '--AUTH-TOKEN-FILE'"},
  };
  for (const Row& row : rows) {
    std::vector<OsString> args{os("tamber-helper")};
    std::string trace;
    for (const std::string& a : row.args) {
      args.push_back(os(a));
      trace += a + " ";
    }
    SCOPED_TRACE(trace);
    const CommandLineCheck check = check_command_line(args);
    EXPECT_EQ(check.verdict, row.verdict);
    EXPECT_EQ(check.problem, row.problem);
  }
  const std::string help = command_line_help();
  EXPECT_TRUE(help.starts_with(COMMAND_LINE_USAGE));
  for (const char* code : {"\n  0 ", "\n  64 ", "\n  69 ", "\n  78 ", "65536"})
    EXPECT_NE(help.find(code), std::string::npos) << code;
}

TEST_F(TokenFiles, ReadFailureCarriesTheCause) {
  Result<control_api::AuthToken> r = load_auth_token({FLAG, missing()});
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().cause(), nullptr);
  // 2 is "file not found" both as errno and as a Win32 error code.
  EXPECT_EQ(r.error().cause()->os_code(), 2);
  EXPECT_NE(r.error().describe().find(platform::system_error_text(2)), std::string::npos)
      << r.error().describe();
}

TEST(ControlHandler, AnswersByControlCode) {
  EXPECT_EQ(answer_control(1), ControlAnswer::exit_process);
  EXPECT_EQ(answer_control(4), ControlAnswer::no_error);
  for (std::uint32_t code : {0u,  2u,  3u,  5u,  6u,  7u,  8u,   9u,   10u,  11u,  12u,
                             13u, 14u, 15u, 16u, 32u, 64u, 128u, 200u, 255u, 256u, 0xFFFFFFFFu}) {
    EXPECT_EQ(answer_control(code), ControlAnswer::not_implemented) << code;
  }
}

TEST(DispatchErrorLine, DebugForms) {
  const DispatchError not_started{
      DispatchError::Kind::winapi, 1063,
      "The service process could not connect to the service controller."};
  EXPECT_EQ(not_started.debug_form(),
            "Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could "
            "not connect to the service controller.\" })");

  const DispatchError denied{DispatchError::Kind::winapi, 5, "Access is denied."};
  EXPECT_EQ(denied.debug_form(),
            "Winapi(Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" })");

  const DispatchError nul{DispatchError::Kind::argument_has_nul_byte, 0, "service name"};
  EXPECT_EQ(nul.debug_form(), "ArgumentHasNulByte(\"service name\")");
}

TEST(DispatchErrorLine, QuotingAndCategories) {
  EXPECT_EQ(debug_quote("a\"b\\c\n\r\t\x01"), "\"a\\\"b\\\\c\\n\\r\\t\\u{1}\"");
  EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(error_category_name(2), "NotFound");
  EXPECT_EQ(error_category_name(10048), "AddrInUse");
  EXPECT_EQ(error_category_name(1063), "Uncategorized");
  EXPECT_EQ(error_category_name(999999), "Uncategorized");
}

}  // namespace
}  // namespace tamber::service_host
