#include "platform/windows_command_line.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tamber::platform {
namespace {

struct QuoteCase {
  std::wstring arg;
  std::wstring quoted;
};

class QuoteWindowsArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteWindowsArgument, QuotesByTheStandardRule) {
  EXPECT_EQ(quote_windows_argument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteWindowsArgument,
    ::testing::Values(QuoteCase{L"", L"\"\""},                          // empty: quoted
                      QuoteCase{L"plain", L"plain"},                    // nothing to do
                      QuoteCase{L"two words", L"\"two words\""},        // space
                      QuoteCase{L"tab\there", L"\"tab\there\""},        // tab
                      QuoteCase{L" ", L"\" \""},                        // only a space
                      QuoteCase{L"a\"b", L"a\\\"b"},                    // quote escaped
                      QuoteCase{L"\"", L"\\\""},                        // a lone quote
                      QuoteCase{L"a\\b", L"a\\b"},                      // lone backslash kept
                      QuoteCase{L"a\\\\b", L"a\\\\b"},                  // run not before '"'
                      QuoteCase{L"a\\\"b", L"a\\\\\\\"b"},              // 1 -> 2, plus escape
                      QuoteCase{L"a\\\\\"b", L"a\\\\\\\\\\\"b"},        // 2 -> 4, plus escape
                      QuoteCase{L"end\\", L"end\\"},                    // unquoted: kept
                      QuoteCase{L"a b\\", L"\"a b\\\\\""},              // before closing quote
                      QuoteCase{L"a b\\\\", L"\"a b\\\\\\\\\""},        // two before closing
                      QuoteCase{L"say \"hi\"", L"\"say \\\"hi\\\"\""},  // quotes inside quotes
                      QuoteCase{L"new\nline", L"new\nline"},            // only space/tab count
                      QuoteCase{L"\u00e9t\u00e9", L"\u00e9t\u00e9"}));

TEST(WindowsCommandLine, QuotesTheProgramAndAppendsTheArgument) {
  EXPECT_EQ(windows_command_line(L"C:\\Program Files\\app.exe", L"x y"),
            L"\"C:\\Program Files\\app.exe\" \"x y\"");
  EXPECT_EQ(windows_command_line(L"app.exe", L""), L"\"app.exe\" \"\"");
  EXPECT_EQ(windows_command_line(L"app.exe", L"a\"b"), L"\"app.exe\" a\\\"b");
}

// ---- splitting ---------------------------------------------------------------------------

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

// What the quoting is for: the child's standard splitting of the whole command line gives
// back the program and exactly the one argument.
TEST(WindowsCommandLine, SplittingGivesBackTheProgramAndExactlyTheOneArgument) {
  // Arguments built from the characters that matter to the rule, in every short combination
  // and then at random.
  const std::wstring alphabet = L"\\\" \tab";
  std::vector<std::wstring> args{L""};
  for (std::size_t length = 1; length <= 5; ++length) {
    std::vector<std::wstring> longer;
    for (const std::wstring& a : args) {
      if (a.size() == length - 1) {
        for (wchar_t c : alphabet) {
          longer.push_back(a + c);
        }
      }
    }
    args.insert(args.end(), longer.begin(), longer.end());
  }
  std::mt19937 random(20240611);
  for (int n = 0; n < 2000; ++n) {
    std::wstring a;
    const std::size_t length = random() % 24;
    for (std::size_t i = 0; i < length; ++i) {
      a.push_back(alphabet[random() % alphabet.size()]);
    }
    args.push_back(a);
  }
  const std::wstring program = L"C:\\Program Files\\Tamber\\child.exe";
  for (const std::wstring& arg : args) {
    const std::vector<std::wstring> split =
        split_windows_command_line(windows_command_line(program, arg));
    ASSERT_EQ(split.size(), 2u) << "for an argument of " << arg.size() << " characters";
    ASSERT_EQ(split[0], program);
    ASSERT_EQ(split[1], arg);
  }
}

}  // namespace
}  // namespace tamber::platform
