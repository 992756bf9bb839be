// A small JSON validator written apart from the service's decoder, as the fuzzer's oracle.
// It knows the grammar of RFC 8259 with the two rules a strict reader adds: the text is
// UTF-8, and a \u escape of a surrogate must be a leading one directly followed by the escape
// of a trailing one. It also notes the facts about the top level and its direct members that
// decide what a StartParams decoder must make of a well-formed body.
//
// It is iterative (an explicit stack of open containers), so deep nesting cannot overflow the
// call stack of the fuzzer.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamber::fuzz {

enum class JsonKind { object, array, string, number, literal };

// One value at the top level or directly inside it.
struct JsonValueFacts {
  JsonKind kind = JsonKind::literal;
  std::string text;        // the decoded text, for a string
  bool overflows = false;  // a number too large for a double
};

struct JsonMember {
  std::optional<std::string> key;  // decoded; absent for an array element
  JsonValueFacts value;
};

struct JsonFacts {
  bool valid = false;
  JsonValueFacts top;
  std::vector<JsonMember> members;  // the direct members or elements of the top level
};

class JsonGrammar {
 public:
  static JsonFacts check(std::string_view body) {
    JsonGrammar g(body);
    JsonFacts facts;
    facts.valid = g.document(facts);
    return facts;
  }

 private:
  explicit JsonGrammar(std::string_view s) : s_(s) {}

  bool end() const { return i_ >= s_.size(); }
  unsigned char at() const { return static_cast<unsigned char>(s_[i_]); }

  void ws() {
    while (!end() && (at() == ' ' || at() == '\t' || at() == '\n' || at() == '\r'))
      ++i_;
  }

  // Where the facts of a value that starts now at `depth` go, if anywhere.
  JsonValueFacts* slot(JsonFacts& facts, std::size_t depth) {
    if (depth == 0)
      return &facts.top;
    if (depth == 1)
      return &facts.members.back().value;
    return nullptr;
  }

  bool document(JsonFacts& facts) {
    std::vector<char> open;  // '{' or '['
    bool value_due = true;
    for (;;) {
      ws();
      if (value_due) {
        if (end())
          return false;
        if (open.size() == 1 && open.back() == '[')
          facts.members.push_back({});
        JsonValueFacts* facts_here = slot(facts, open.size());
        const unsigned char c = at();
        if (c == '{' || c == '[') {
          if (facts_here)
            facts_here->kind = c == '{' ? JsonKind::object : JsonKind::array;
          ++i_;
          ws();
          if (end())
            return false;
          if (at() == (c == '{' ? '}' : ']')) {
            ++i_;
            value_due = false;
            continue;
          }
          open.push_back(static_cast<char>(c));
          if (c == '{' && !member_name(facts, open.size()))
            return false;
          continue;
        }
        if (c == '"') {
          std::string text;
          if (!string(facts_here ? &text : nullptr))
            return false;
          if (facts_here) {
            facts_here->kind = JsonKind::string;
            facts_here->text = std::move(text);
          }
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          const std::size_t start = i_;
          if (!number())
            return false;
          if (facts_here) {
            facts_here->kind = JsonKind::number;
            const std::string text(s_.substr(start, i_ - start));
            facts_here->overflows = std::isinf(std::strtod(text.c_str(), nullptr));
          }
        } else if (!literal("true") && !literal("false") && !literal("null")) {
          return false;
        } else if (facts_here) {
          facts_here->kind = JsonKind::literal;
        }
        value_due = false;
        continue;
      }
      // A value has just ended.
      if (open.empty())
        return end();
      if (end())
        return false;
      const char closer = open.back() == '{' ? '}' : ']';
      if (at() == static_cast<unsigned char>(closer)) {
        ++i_;
        open.pop_back();
        continue;
      }
      if (at() != ',')
        return false;
      ++i_;
      if (open.back() == '{' && !member_name(facts, open.size()))
        return false;
      value_due = true;
    }
  }

  // A member name and its colon; `depth` is the depth of the object's members.
  bool member_name(JsonFacts& facts, std::size_t depth) {
    ws();
    if (end() || at() != '"')
      return false;
    std::string key;
    if (!string(depth == 1 ? &key : nullptr))
      return false;
    if (depth == 1)
      facts.members.push_back({std::move(key), {}});
    ws();
    if (end() || at() != ':')
      return false;
    ++i_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word)
      return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (!end() && at() >= '0' && at() <= '9')
      ++i_;
    return i_ > start;
  }

  bool number() {
    if (at() == '-')
      ++i_;
    if (end())
      return false;
    if (at() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (!end() && at() == '.') {
      ++i_;
      if (!digits())
        return false;
    }
    if (!end() && (at() == 'e' || at() == 'E')) {
      ++i_;
      if (!end() && (at() == '+' || at() == '-'))
        ++i_;
      if (!digits())
        return false;
    }
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (end())
        return false;
      const unsigned char c = at();
      unsigned digit = 0;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return false;
      unit = unit * 16 + digit;
      ++i_;
    }
    return true;
  }

  // One UTF-8 character at the cursor (not ASCII); the table of well-formed byte sequences.
  bool utf8_char(std::string* out) {
    const unsigned char b = at();
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0)
        low = 0xA0;
      if (b == 0xED)
        high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0)
        low = 0x90;
      if (b == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    if (s_.size() - i_ < length)
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(s_[i_ + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi)
        return false;
    }
    if (out)
      out->append(s_.substr(i_, length));
    i_ += length;
    return true;
  }

  bool string(std::string* out) {
    ++i_;  // the opening quote
    for (;;) {
      if (end())
        return false;
      const unsigned char c = at();
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20)
        return false;
      if (c >= 0x80) {
        if (!utf8_char(out))
          return false;
        continue;
      }
      if (c != '\\') {
        if (out)
          *out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (end())
        return false;
      const unsigned char e = at();
      ++i_;
      char simple = 0;
      switch (e) {
        case '"':
          simple = '"';
          break;
        case '\\':
          simple = '\\';
          break;
        case '/':
          simple = '/';
          break;
        case 'b':
          simple = '\b';
          break;
        case 'f':
          simple = '\f';
          break;
        case 'n':
          simple = '\n';
          break;
        case 'r':
          simple = '\r';
          break;
        case 't':
          simple = '\t';
          break;
        case 'u':
          break;
        default:
          return false;
      }
      if (e != 'u') {
        if (out)
          *out += simple;
        continue;
      }
      std::uint32_t unit = 0;
      if (!hex4(unit))
        return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF)
        return false;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (s_.substr(i_, 2) != "\\u")
          return false;
        i_ += 2;
        std::uint32_t low_unit = 0;
        if (!hex4(low_unit) || low_unit < 0xDC00 || low_unit > 0xDFFF)
          return false;
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low_unit - 0xDC00);
      }
      if (out)
        put_utf8(*out, unit);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace tamber::fuzz
