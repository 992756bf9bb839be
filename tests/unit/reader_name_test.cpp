#include "platform/reader_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamber::platform {
namespace {

struct NameCase {
  std::wstring name;
  bool accepted;
};

class ReaderName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ReaderName, AcceptsNamesAndSidsOnly) {
  const std::optional<std::string> problem = reader_name_problem(GetParam().name);
  EXPECT_EQ(!problem.has_value(), GetParam().accepted) << problem.value_or("accepted");
  if (problem) {
    EXPECT_FALSE(problem->empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderName,
    ::testing::Values(NameCase{L"S-1-5-32-545", true},  // Users by its SID
                      NameCase{L"s-1-5-32-545", true},  // lower-case S
                      NameCase{L"S-1-1-0", true},       // Everyone (a warning, elsewhere)
                      NameCase{L"S-1-5", true},         // no sub-authority
                      NameCase{L"S-1-5-21-1004336348-1177238915-682003330-512", true},
                      NameCase{L"Users", true},                           // a plain name
                      NameCase{L"CONTOSO\\Tamber clients", true},         // domain and a space
                      NameCase{L"NT AUTHORITY\\SYSTEM", true},            // a space in the domain
                      NameCase{L"someone@contoso.example", true},         // a user principal name
                      NameCase{L"Benutzer-\u00e4\u00f6", true},           // beyond ASCII
                      NameCase{L"Gruppe \xd83d\xde00", true},             // a surrogate pair
                      NameCase{L"it's (#1) & $x {y} ~!%", true},          // allowed punctuation
                      NameCase{L"", false},                               // empty
                      NameCase{L"S-1-5-32-545\" --replace --\"", false},  // the injection
                      NameCase{L"\"", false},                             // a lone quote
                      NameCase{L"a\"b", false},                           // a quote inside
                      NameCase{L"Users\t", false},                        // a tab
                      NameCase{L"Us\ners", false},                        // a line feed
                      NameCase{L"Us\x7f", false},                         // DEL
                      NameCase{L"Us\x85", false},                         // a C1 control
                      NameCase{L"[Users]", false},                        // property brackets
                      NameCase{L"a;b", false},                            // list separator
                      NameCase{L"a,b", false},                            //
                      NameCase{L"a|b", false},                            //
                      NameCase{L"a<b>", false},                           //
                      NameCase{L"a*", false},                             //
                      NameCase{L"a?", false},                             //
                      NameCase{L"a=b", false},                            //
                      NameCase{L"a+b", false},                            //
                      NameCase{L"a/b", false},                            //
                      NameCase{L"C:x", false},                            //
                      NameCase{L"a\\b\\c", false},                        // two domains
                      NameCase{L"\\Users", false},                        // empty domain
                      NameCase{L"CONTOSO\\", false},                      // empty account
                      NameCase{L"\\", false},                             //
                      NameCase{L" Users", false},                         // space at the start
                      NameCase{L"Users ", false},                         // at the end
                      NameCase{L"Users.", false},                         // period at the end
                      NameCase{L"CONTOSO \\x", false},                    // domain ends in a space
                      NameCase{L"Gruppe \xd83d", false},                  // unpaired high surrogate
                      NameCase{L"\xde00x", false},                        // unpaired low surrogate
                      NameCase{L"S-1-", false},                           // SID-like, but no SID
                      NameCase{L"S-1-5-", false},                         //
                      NameCase{L"S-1-5--32", false},                      //
                      NameCase{L"S-1-5-x", false},                        //
                      NameCase{L"S-2-5-32-545", false},                   // another revision
                      NameCase{L"S-1-1234567890123456", false},           // 16 digits
                      NameCase{L"S-Team", false}));                       // read as a SID, none

TEST(ReaderName, LongestParts) {
  const std::wstring part(256, L'a');
  EXPECT_FALSE(reader_name_problem(part).has_value());
  EXPECT_FALSE(reader_name_problem(part + L"\\" + part).has_value());
  EXPECT_TRUE(reader_name_problem(part + L"a").has_value());
  EXPECT_TRUE(reader_name_problem(L"d\\" + part + L"a").has_value());
}

TEST(ReaderName, SidStrings) {
  EXPECT_TRUE(is_sid_string(L"S-1-5-32-545"));
  EXPECT_TRUE(is_sid_string(L"S-1-123456789012345"));
  EXPECT_FALSE(is_sid_string(L"Users"));
  EXPECT_FALSE(is_sid_string(L"S-1-5-32-545-"));
  EXPECT_FALSE(is_sid_string(L"BU"));  // SDDL's abbreviations are no SID strings here
}

}  // namespace
}  // namespace tamber::platform
