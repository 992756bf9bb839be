#include "platform/windows_argv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamber::platform {
namespace {

struct SplitCase {
  const char* what;
  std::wstring line;
  std::vector<std::wstring> args;
};

class SplitWindowsCommandLine : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWindowsCommandLine, SplitsByTheStandardRules) {
  EXPECT_EQ(split_windows_command_line(GetParam().line), GetParam().args) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitWindowsCommandLine,
    ::testing::Values(
        SplitCase{"empty", L"", {}}, SplitCase{"program only", L"app.exe", {L"app.exe"}},
        SplitCase{"blanks only", L"   ", {L""}},
        SplitCase{"program and flag with path",
                  L"C:\\svc\\tamber-helper.exe --auth-token-file C:\\t\\token",
                  {L"C:\\svc\\tamber-helper.exe", L"--auth-token-file", L"C:\\t\\token"}},
        SplitCase{"quoted program with spaces",
                  L"\"C:\\Program Files\\T\\tamber-helper.exe\" a",
                  {L"C:\\Program Files\\T\\tamber-helper.exe", L"a"}},
        // In the program name a backslash escapes nothing: a trailing one stays.
        SplitCase{"program name backslash before quote", L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},
        SplitCase{"program name quotes toggle mid-word", L"a\"b c\"d e", {L"ab cd", L"e"}},
        SplitCase{"tabs and runs of blanks separate", L"p \t a\t\tb  ", {L"p", L"a", L"b"}},
        SplitCase{"quoted argument with spaces", L"p \"a b\" c", {L"p", L"a b", L"c"}},
        SplitCase{"empty quoted argument", L"p \"\"", {L"p", L""}},
        SplitCase{"empty quoted arguments between others",
                  L"p a \"\" \"\" b",
                  {L"p", L"a", L"", L"", L"b"}},
        SplitCase{"quotes join parts of one argument", L"p a\"b c\"d", {L"p", L"ab cd"}},
        SplitCase{"escaped quote", L"p a\\\"b", {L"p", L"a\"b"}},
        SplitCase{"two backslashes then quote", L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},
        SplitCase{"three backslashes then quote", L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        SplitCase{"four backslashes then quote", L"p \"a\\\\\\\\\"", {L"p", L"a\\\\"}},
        SplitCase{"backslashes not before a quote are literal",
                  L"p C:\\a\\\\b\\",
                  {L"p", L"C:\\a\\\\b\\"}},
        SplitCase{"double quote inside quotes is a literal quote",
                  L"p \"a\"\"b\" c",
                  {L"p", L"a\"b", L"c"}},
        SplitCase{"double quote outside quotes opens and closes", L"p a\"\"b", {L"p", L"ab"}},
        SplitCase{"unclosed quote runs to the end", L"p \"a b", {L"p", L"a b"}},
        SplitCase{"quoted blank is kept", L"p \" \"", {L"p", L" "}},
        SplitCase{"trailing backslashes at the end", L"p a\\\\", {L"p", L"a\\\\"}},
        SplitCase{"non-ASCII and surrogates pass through",
                  L"p \u00e9\xD83D\xDE00 \xD800",
                  {L"p", L"\u00e9\xD83D\xDE00", L"\xD800"}},
        SplitCase{"newline is not a separator", L"p a\nb", {L"p", L"a\nb"}},
        SplitCase{"flag given twice stays in order",
                  L"p --auth-token-file \"C:\\a b\\t\" --auth-token-file x",
                  {L"p", L"--auth-token-file", L"C:\\a b\\t", L"--auth-token-file", L"x"}}));

}  // namespace
}  // namespace tamber::platform
