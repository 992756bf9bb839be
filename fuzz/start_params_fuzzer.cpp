// The start-body decoder on arbitrary bytes. Beyond "no crash, no leak, no undefined
// behaviour", every input is checked against an independent JSON grammar:
// - a body the grammar refuses is never decoded;
// - a well-formed body decodes exactly when it is an object with one string path and one
//   string arg, or an array of two strings, and then into those very texts;
// - a well-formed body never gets a grammar message, except "number out of range" for a
//   number the decoder reads (the document, path or arg) and "trailing characters" for an
//   array of more than two elements;
// - every message is one of the decoder's, and its position suffix names a line of the body
//   and a column within that line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_grammar.hpp"
#include "service/hub/control_api/start_body.hpp"

namespace {

using tamber::fuzz::JsonFacts;
using tamber::fuzz::JsonKind;

constexpr std::string_view GRAMMAR_MESSAGES[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
};

// The beginnings of the messages about the shape of a well-formed document.
constexpr std::string_view SHAPE_MESSAGES[] = {
    "missing field `path`",  "missing field `arg`", "duplicate field `path`",
    "duplicate field `arg`", "invalid type: ",      "invalid length ",
};

[[noreturn]] void fail(const char* what, std::string_view body, std::string_view detail) {
  std::fprintf(stderr, "start_params_fuzzer: %s\n  body (%zu bytes)\n  detail: %.*s\n", what,
               body.size(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The message without its position suffix, or nothing when the suffix is missing or names a
// place outside the body.
bool split_suffix(std::string_view body, std::string_view message, std::string_view& bare) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos)
    return false;
  bare = message.substr(0, at);
  std::string_view rest = message.substr(at + 9);
  const std::size_t column_at = rest.find(" column ");
  if (column_at == std::string_view::npos)
    return false;
  const std::string line_text(rest.substr(0, column_at));
  const std::string column_text(rest.substr(column_at + 8));
  const auto all_digits = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos &&
           (t.size() == 1 || t[0] != '0');
  };
  if (!all_digits(line_text) || !all_digits(column_text))
    return false;
  const unsigned long long line = std::strtoull(line_text.c_str(), nullptr, 10);
  const unsigned long long column = std::strtoull(column_text.c_str(), nullptr, 10);
  // Find the line's extent in the body.
  std::size_t start = 0;
  for (unsigned long long l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', start);
    if (lf == std::string_view::npos)
      return false;
    start = lf + 1;
  }
  if (line == 0)
    return false;
  const std::size_t lf = body.find('\n', start);
  const std::size_t length = (lf == std::string_view::npos ? body.size() : lf) - start;
  return column <= length;
}

bool is_one_of(std::string_view bare, const auto& list, bool prefix) {
  for (std::string_view m : list) {
    if (prefix ? bare.starts_with(m) : bare == m)
      return true;
  }
  return false;
}

struct Expectation {
  bool decodes = false;
  std::string path;
  std::string arg;
  bool out_of_range_allowed = false;
  bool trailing_allowed = false;
};

Expectation expect_for(const JsonFacts& facts) {
  Expectation e;
  if (facts.top.kind == JsonKind::number)
    e.out_of_range_allowed = facts.top.overflows;
  if (facts.top.kind == JsonKind::object) {
    int paths = 0;
    int args = 0;
    bool strings = true;
    for (const auto& m : facts.members) {
      const bool is_path = *m.key == "path";
      const bool is_arg = *m.key == "arg";
      if (!is_path && !is_arg)
        continue;
      (is_path ? paths : args) += 1;
      if (m.value.kind != JsonKind::string)
        strings = false;
      if (m.value.kind == JsonKind::number && m.value.overflows)
        e.out_of_range_allowed = true;
      if (m.value.kind == JsonKind::string)
        (is_path ? e.path : e.arg) = m.value.text;
    }
    e.decodes = paths == 1 && args == 1 && strings;
  } else if (facts.top.kind == JsonKind::array) {
    for (std::size_t k = 0; k < facts.members.size() && k < 2; ++k) {
      const auto& v = facts.members[k].value;
      if (v.kind == JsonKind::number && v.overflows)
        e.out_of_range_allowed = true;
    }
    e.trailing_allowed = facts.members.size() > 2;
    if (facts.members.size() == 2 && facts.members[0].value.kind == JsonKind::string &&
        facts.members[1].value.kind == JsonKind::string) {
      e.decodes = true;
      e.path = facts.members[0].value.text;
      e.arg = facts.members[1].value.text;
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = tamber::control_api::decode_start_params(body);
  const JsonFacts facts = tamber::fuzz::JsonGrammar::check(body);

  if (decoded.ok()) {
    if (!facts.valid)
      fail("decoded a body that is not well-formed JSON", body, decoded->path);
    const Expectation e = expect_for(facts);
    if (!e.decodes)
      fail("decoded a document that is not a StartParams", body, decoded->path);
    if (decoded->path != e.path || decoded->arg != e.arg)
      fail("decoded other texts than the document holds", body, decoded->path);
    return 0;
  }

  const std::string& message = decoded.error().message();
  std::string_view bare;
  if (!split_suffix(body, message, bare))
    fail("position suffix missing or outside the body", body, message);
  const bool grammar = is_one_of(bare, GRAMMAR_MESSAGES, false);
  if (!grammar && !is_one_of(bare, SHAPE_MESSAGES, true))
    fail("not one of the decoder's messages", body, message);

  if (facts.valid) {
    const Expectation e = expect_for(facts);
    if (e.decodes)
      fail("refused a well-formed StartParams document", body, message);
    if (grammar && !(bare == "number out of range" && e.out_of_range_allowed) &&
        !(bare == "trailing characters" && e.trailing_allowed))
      fail("grammar message for a well-formed body", body, message);
  }
  return 0;
}
