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

// The C runtime's splitting of the arguments after the program name (the rules that the
// quoting is made for): space and tab separate outside quotes; 2n backslashes before '"'
// give n and the quote opens or closes; 2n+1 give n and a literal '"'; other backslashes
// are literal.
std::vector<std::wstring> split_arguments(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) {
      ++i;
    }
    if (i == line.size()) {
      return args;
    }
    std::wstring arg;
    bool in_quotes = false;
    while (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
        } else {
          in_quotes = !in_quotes;
        }
        ++i;
      } else {
        arg.append(backslashes, L'\\');
        if (i < line.size() && (in_quotes || (line[i] != L' ' && line[i] != L'\t'))) {
          arg.push_back(line[i]);
          ++i;
        }
      }
    }
    args.push_back(arg);
  }
}

TEST(WindowsCommandLine, SplittingGivesBackExactlyTheOneArgument) {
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
  for (const std::wstring& arg : args) {
    const std::vector<std::wstring> split = split_arguments(quote_windows_argument(arg));
    ASSERT_EQ(split.size(), 1u) << "for an argument of " << arg.size() << " characters";
    ASSERT_EQ(split[0], arg);
  }
}

}  // namespace
}  // namespace tamber::platform
