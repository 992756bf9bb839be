#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/windows/control_manager.hpp"
#include "service/windows/dispatch_error.hpp"

namespace tamber::service_host {
namespace {

struct CategoryCase {
  std::int64_t code;
  const char* category;
};

class ErrorCategory : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(ErrorCategory, NamesTheCategoryOfTheCode) {
  EXPECT_EQ(error_category_name(GetParam().code), GetParam().category) << GetParam().code;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrorCategory,
    ::testing::Values(CategoryCase{1063, "Uncategorized"},  // not started by the control manager
                      CategoryCase{0, "Uncategorized"}, CategoryCase{-1, "Uncategorized"},
                      CategoryCase{4, "Uncategorized"}, CategoryCase{1056, "Uncategorized"},
                      CategoryCase{4294967295LL, "Uncategorized"}, CategoryCase{1, "Unsupported"},
                      CategoryCase{2, "NotFound"}, CategoryCase{3, "NotFound"},
                      CategoryCase{5, "PermissionDenied"}, CategoryCase{6, "InvalidInput"},
                      CategoryCase{8, "OutOfMemory"}, CategoryCase{14, "OutOfMemory"},
                      CategoryCase{17, "CrossesDevices"}, CategoryCase{19, "ReadOnlyFilesystem"},
                      CategoryCase{32, "ResourceBusy"}, CategoryCase{33, "ResourceBusy"},
                      CategoryCase{39, "StorageFull"}, CategoryCase{80, "AlreadyExists"},
                      CategoryCase{87, "InvalidInput"}, CategoryCase{109, "BrokenPipe"},
                      CategoryCase{112, "StorageFull"}, CategoryCase{120, "Unsupported"},
                      CategoryCase{121, "TimedOut"}, CategoryCase{123, "InvalidFilename"},
                      CategoryCase{145, "DirectoryNotEmpty"}, CategoryCase{170, "ResourceBusy"},
                      CategoryCase{183, "AlreadyExists"}, CategoryCase{206, "InvalidFilename"},
                      CategoryCase{232, "BrokenPipe"}, CategoryCase{258, "TimedOut"},
                      CategoryCase{267, "NotADirectory"}, CategoryCase{995, "Interrupted"},
                      CategoryCase{1142, "TooManyLinks"}, CategoryCase{1224, "ResourceBusy"},
                      CategoryCase{1460, "TimedOut"}, CategoryCase{10004, "Interrupted"},
                      CategoryCase{10013, "PermissionDenied"}, CategoryCase{10022, "InvalidInput"},
                      CategoryCase{10035, "WouldBlock"}, CategoryCase{10048, "AddrInUse"},
                      CategoryCase{10049, "AddrNotAvailable"}, CategoryCase{10050, "NetworkDown"},
                      CategoryCase{10051, "NetworkUnreachable"},
                      CategoryCase{10053, "ConnectionAborted"},
                      CategoryCase{10054, "ConnectionReset"}, CategoryCase{10057, "NotConnected"},
                      CategoryCase{10058, "BrokenPipe"}, CategoryCase{10060, "TimedOut"},
                      CategoryCase{10061, "ConnectionRefused"},
                      CategoryCase{10065, "HostUnreachable"}));

struct QuoteCase {
  std::string text;
  std::string quoted;
};

class DebugQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(debug_quote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuote,
    ::testing::Values(QuoteCase{"", "\"\""},
                      QuoteCase{"The service process could not connect to the service controller.",
                                "\"The service process could not connect to the service "
                                "controller.\""},
                      QuoteCase{"say \"hi\"", "\"say \\\"hi\\\"\""},
                      QuoteCase{"C:\\dir\\", "\"C:\\\\dir\\\\\""},
                      QuoteCase{"a\r\nb", "\"a\\r\\nb\""}, QuoteCase{"\t", "\"\\t\""},
                      QuoteCase{std::string("a\0b", 3), "\"a\\0b\""},
                      QuoteCase{"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
                      QuoteCase{"'single'", "\"'single'\""},
                      QuoteCase{"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""}));

TEST(DispatchErrorForm, IsTheKindWithItsPayload) {
  struct Row {
    DispatchError::Kind kind;
    std::int64_t code;
    std::string message;
    std::string form;
  };
  const std::vector<Row> rows{
      {DispatchError::Kind::winapi, 1063,
       "The service process could not connect to the service controller.",
       "Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could not "
       "connect to the service controller.\" })"},
      {DispatchError::Kind::winapi, 5, "Access is denied.",
       "Winapi(Os { code: 5, kind: PermissionDenied, message: \"Access is denied.\" })"},
      {DispatchError::Kind::winapi, 10048, "Only one usage of \"each\" address",
       "Winapi(Os { code: 10048, kind: AddrInUse, message: \"Only one usage of \\\"each\\\" "
       "address\" })"},
      {DispatchError::Kind::winapi, 1063, "",
       "Winapi(Os { code: 1063, kind: Uncategorized, message: \"\" })"},
      {DispatchError::Kind::argument_has_nul_byte, 0, "service name",
       "ArgumentHasNulByte(\"service name\")"},
  };
  for (const Row& row : rows) {
    const DispatchError error{row.kind, row.code, row.message};
    EXPECT_EQ(error.debug_form(), row.form);
  }
}

}  // namespace
}  // namespace tamber::service_host
