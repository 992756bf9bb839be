// The start body: a strict JSON decoder for StartParams. It is our own because its messages,
// with their line and column, are what the client sees; no library produces exactly these.
//
// Error points: when the decoder fails on a byte it looked at, that byte counts as consumed, so
// the column names the position just after it; a failure at the end of the body points at the
// end; a failure about a whole value (a wrong type, a missing field) points just after the last
// byte read for it.

#include "service/hub/control_api/start_body.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "text/utf8.hpp"

namespace tamber::control_api {
namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";

enum class Kind : char { list, object, string, null, boolean_true, boolean_false, number };

// `s` as it appears in a description: in double quotes, with quotes, backslashes and control
// characters (C0, DEL and C1) escaped. `s` is valid UTF-8.
std::string quoted(std::string_view s) {
  constexpr char HEX[] = "0123456789ABCDEF";
  std::string out = "\"";
  const auto hex_escape = [&](unsigned code) {
    out += "\\u00";
    out += HEX[code >> 4];
    out += HEX[code & 0xF];
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      hex_escape(b);
    } else if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      hex_escape(static_cast<unsigned char>(s[++i]));  // U+0080 to U+009F: C2 80 to C2 9F
    } else {
      out += s[i];
    }
  }
  out += '"';
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A number as the scanner found it: its text, and what tells a number too large for a double
// from one too close to zero when std::from_chars finds it out of range. That is its decimal
// scale: the position of its first significant digit relative to the decimal point, plus the
// exponent.
struct Number {
  std::string_view text;
  bool integer = true;
  bool significant = false;  // some digit is not zero
  std::int64_t scale = 0;

  bool too_large() const { return significant && scale > 0; }
};

// The start of a value as the scanner consumed it: the whole of a string, literal or number,
// only the opening bracket or brace of a container.
struct Value {
  Kind kind = Kind::null;
  Number number;  // for Kind::number
};

class Decoder {
 public:
  explicit Decoder(std::string_view body) : s_(body) {}

  Result<supervisor::StartParams> run() {
    supervisor::StartParams params;
    if (!read_document(params)) {
      return Error(message_ + position_suffix());
    }
    return params;
  }

 private:
  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return s_[pos_]; }

  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // Fails with the error point where the decoder stands.
  bool fail(std::string_view message) {
    message_ = std::string(message);
    point_ = pos_;
    return false;
  }

  // Fails on the byte under the cursor, which counts as consumed (at the end: nothing to take).
  bool fail_on_byte(std::string_view message) {
    if (!at_end())
      ++pos_;
    return fail(message);
  }

  std::string position_suffix() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < point_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(point_ - line_start);
  }

  bool read_document(supervisor::StartParams& params) {
    Value value;
    std::string text;
    if (!scan_value(value, &text))
      return false;
    bool ok = false;
    if (value.kind == Kind::object) {
      ok = read_object_form(params);
    } else if (value.kind == Kind::list) {
      ok = read_array_form(params);
    } else {
      ok = fail_invalid_type(value, text, "struct StartParams");
    }
    if (!ok)
      return false;
    skip_whitespace();
    if (!at_end())
      return fail_on_byte("trailing characters");
    return true;
  }

  bool read_object_form(supervisor::StartParams& params) {
    bool has_path = false;
    bool has_arg = false;
    bool closed = false;
    if (!enter_container(Kind::object, closed))
      return false;
    while (!closed) {
      std::string key;
      if (!read_key(&key))
        return false;
      const bool is_path = key == "path";
      const bool is_arg = key == "arg";
      if ((is_path && has_path) || (is_arg && has_arg)) {
        return fail("duplicate field `" + key + "`");
      }
      if (!read_colon())
        return false;
      if (is_path || is_arg) {
        if (!read_field(is_path ? params.path : params.arg))
          return false;
        (is_path ? has_path : has_arg) = true;
      } else if (!skip_value()) {
        return false;
      }
      if (!read_separator(Kind::object, closed))
        return false;
    }
    if (!has_path)
      return fail("missing field `path`");
    if (!has_arg)
      return fail("missing field `arg`");
    return true;
  }

  bool read_array_form(supervisor::StartParams& params) {
    bool closed = false;
    if (!enter_container(Kind::list, closed))
      return false;
    if (closed)
      return fail_invalid_length(0);
    if (!read_field(params.path))
      return false;
    if (!read_separator(Kind::list, closed))
      return false;
    if (closed)
      return fail_invalid_length(1);
    if (!read_field(params.arg))
      return false;
    // Two elements are all there is room for.
    skip_whitespace();
    if (at_end())
      return fail(EOF_LIST);
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    if (peek() == ',') {
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == ']')
        return fail_on_byte("trailing comma");
    }
    return fail_on_byte("trailing characters");
  }

  bool fail_invalid_length(std::size_t count) {
    return fail("invalid length " + std::to_string(count) +
                ", expected struct StartParams with 2 elements");
  }

  // A value that must be a string: path or arg.
  bool read_field(std::string& out) {
    Value value;
    if (!scan_value(value, &out))
      return false;
    return value.kind == Kind::string || fail_invalid_type(value, out, "a string");
  }

  // Fails with the invalid-type message describing `found`, a value just scanned that is not of
  // the expected kind (`text`: its contents when it is a string). A number too large to
  // describe fails with its own message instead.
  bool fail_invalid_type(const Value& found, std::string_view text, std::string_view expected) {
    std::string description;
    switch (found.kind) {
      case Kind::list:
        description = "sequence";
        break;
      case Kind::object:
        description = "map";
        break;
      case Kind::string:
        description = "string " + quoted(text);
        break;
      case Kind::null:
        description = "null";
        break;
      case Kind::boolean_true:
        description = "boolean `true`";
        break;
      case Kind::boolean_false:
        description = "boolean `false`";
        break;
      case Kind::number:
        if (!describe_number(found.number, description))
          return false;
        break;
    }
    return fail("invalid type: " + description + ", expected " + std::string(expected));
  }

  bool describe_number(const Number& number, std::string& description) {
    const std::string_view text = number.text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (number.integer) {
      std::int64_t negative = 0;
      std::uint64_t positive = 0;
      if (text[0] == '-' ? std::from_chars(first, last, negative).ec == std::errc{}
                         : std::from_chars(first, last, positive).ec == std::errc{}) {
        description = "integer `" +
                      (text[0] == '-' ? std::to_string(negative) : std::to_string(positive)) + "`";
        return true;
      }
    }
    double value = 0;
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (number.too_large())
        return fail("number out of range");
      value = text[0] == '-' ? -0.0 : 0.0;
    }
    char buffer[64];
    const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value);
    description = "floating point `" + std::string(buffer, printed.ptr) + "`";
    return true;
  }

  // A value is due at the cursor (after whitespace). Consumes a string (its contents going to
  // `text` when given), a literal or a number whole, and of a container only its opener.
  bool scan_value(Value& found, std::string* text) {
    skip_whitespace();
    if (at_end())
      return fail(EOF_VALUE);
    switch (peek()) {
      case '[':
        ++pos_;
        found.kind = Kind::list;
        return true;
      case '{':
        ++pos_;
        found.kind = Kind::object;
        return true;
      case '"':
        found.kind = Kind::string;
        return read_string(text);
      case 'n':
        found.kind = Kind::null;
        return read_literal("null");
      case 't':
        found.kind = Kind::boolean_true;
        return read_literal("true");
      case 'f':
        found.kind = Kind::boolean_false;
        return read_literal("false");
      default:
        if (peek() == '-' || is_digit(peek())) {
          found.kind = Kind::number;
          return scan_number(found.number);
        }
        return fail_on_byte("expected value");
    }
  }

  // Checks the number grammar at the cursor and consumes the number, noting its text and scale.
  bool scan_number(Number& number) {
    const auto digit_here = [&] { return !at_end() && is_digit(peek()); };
    const auto malformed = [&] { return fail_on_byte("invalid number"); };
    const std::size_t start = pos_;
    if (peek() == '-')
      ++pos_;
    if (!digit_here())
      return malformed();
    if (peek() == '0') {
      ++pos_;
      if (digit_here())
        return malformed();  // no leading zeros
    } else {
      number.significant = true;
      for (; digit_here(); ++pos_)
        ++number.scale;
    }
    if (!at_end() && peek() == '.') {
      number.integer = false;
      ++pos_;
      if (!digit_here())
        return malformed();
      for (; digit_here(); ++pos_) {
        if (number.significant)
          continue;
        if (peek() == '0')
          --number.scale;
        else
          number.significant = true;
      }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      number.integer = false;
      ++pos_;
      const bool negative = !at_end() && peek() == '-';
      if (!at_end() && (peek() == '+' || peek() == '-'))
        ++pos_;
      if (!digit_here())
        return malformed();
      // Past a billion the exponent's exact value no longer changes the answer.
      std::int64_t exponent = 0;
      for (; digit_here(); ++pos_) {
        if (exponent < 1'000'000'000)
          exponent = exponent * 10 + (peek() - '0');
      }
      number.scale += negative ? -exponent : exponent;
    }
    number.text = s_.substr(start, pos_ - start);
    return true;
  }

  // The cursor is on the first letter of `word`, already known to match.
  bool read_literal(std::string_view word) {
    for (const char c : word) {
      if (at_end())
        return fail(EOF_VALUE);
      if (peek() != c)
        return fail_on_byte("expected ident");
      ++pos_;
    }
    return true;
  }

  // Reads the string whose opening quote is under the cursor, resolving its escapes into `out`
  // (when given) and checking that its bytes are UTF-8.
  bool read_string(std::string* out) {
    ++pos_;
    for (;;) {
      if (at_end())
        return fail(EOF_STRING);
      const auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        ++pos_;
        if (!read_escape(out))
          return false;
      } else if (b < 0x20) {
        return fail_on_byte("control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        const std::size_t length = b < 0x80 ? 1 : text::utf8_sequence_length(s_.substr(pos_));
        if (length == 0)
          return fail_on_byte("invalid unicode code point");
        if (out != nullptr)
          out->append(s_.substr(pos_, length));
        pos_ += length;
      }
    }
  }

  // The cursor is just after a backslash.
  bool read_escape(std::string* out) {
    if (at_end())
      return fail(EOF_STRING);
    char resolved = 0;
    switch (peek()) {
      case '"':
      case '\\':
      case '/':
        resolved = peek();
        break;
      case 'b':
        resolved = '\b';
        break;
      case 'f':
        resolved = '\f';
        break;
      case 'n':
        resolved = '\n';
        break;
      case 'r':
        resolved = '\r';
        break;
      case 't':
        resolved = '\t';
        break;
      case 'u':
        ++pos_;
        return read_unicode_escape(out);
      default:
        return fail_on_byte("invalid escape");
    }
    ++pos_;
    if (out != nullptr)
      *out += resolved;
    return true;
  }

  // The cursor is just after "\u". A leading surrogate must be followed at once by the escape
  // of a trailing one; a trailing surrogate on its own is refused like an unpaired leading one.
  bool read_unicode_escape(std::string* out) {
    std::uint32_t unit = 0;
    if (!read_hex4(unit))
      return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF)
      return fail("lone leading surrogate in hex escape");
    std::uint32_t code_point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      for (const char expected : {'\\', 'u'}) {
        if (at_end())
          return fail(EOF_STRING);
        if (peek() != expected)
          return fail_on_byte("unexpected end of hex escape");
        ++pos_;
      }
      std::uint32_t trailing = 0;
      if (!read_hex4(trailing))
        return false;
      if (trailing < 0xDC00 || trailing > 0xDFFF) {
        return fail("lone leading surrogate in hex escape");
      }
      code_point = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
    }
    if (out != nullptr)
      text::append_utf8(*out, code_point);
    return true;
  }

  bool read_hex4(std::uint32_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end())
        return fail(EOF_STRING);
      const char c = peek();
      std::uint32_t digit = 0;
      if (is_digit(c)) {
        digit = std::uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = std::uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = std::uint32_t(c - 'A' + 10);
      } else {
        return fail_on_byte("invalid escape");
      }
      unit = unit * 16 + digit;
      ++pos_;
    }
    return true;
  }

  // The cursor is just after an opening bracket or brace: consumes the closer too if the
  // container is empty.
  bool enter_container(Kind kind, bool& closed) {
    skip_whitespace();
    if (at_end())
      return fail(kind == Kind::list ? EOF_LIST : EOF_OBJECT);
    closed = peek() == (kind == Kind::list ? ']' : '}');
    if (closed)
      ++pos_;
    return true;
  }

  // After an element or a member: consumes the closer, or a ',' that must lead to another
  // element or member. Leaves the cursor where that one is due.
  bool read_separator(Kind kind, bool& closed) {
    const bool list = kind == Kind::list;
    skip_whitespace();
    if (at_end())
      return fail(list ? EOF_LIST : EOF_OBJECT);
    const char closer = list ? ']' : '}';
    closed = peek() == closer;
    if (closed) {
      ++pos_;
      return true;
    }
    if (peek() != ',')
      return fail_on_byte(list ? "expected `,` or `]`" : "expected `,` or `}`");
    ++pos_;
    skip_whitespace();
    if (!list && at_end())
      return fail(EOF_VALUE);
    if (!at_end() && peek() == closer)
      return fail_on_byte("trailing comma");
    return true;
  }

  // A member name is due at the cursor (after whitespace).
  bool read_key(std::string* out) {
    skip_whitespace();
    if (at_end())
      return fail(EOF_VALUE);
    if (peek() != '"')
      return fail_on_byte("key must be a string");
    return read_string(out);
  }

  bool read_colon() {
    skip_whitespace();
    if (at_end())
      return fail(EOF_OBJECT);
    if (peek() != ':')
      return fail_on_byte("expected `:`");
    ++pos_;
    return true;
  }

  // Checks and consumes one value of any kind and depth. Open containers are kept on an
  // explicit stack, so no depth of nesting can exhaust the call stack.
  bool skip_value() {
    std::vector<Kind> open;
    for (;;) {
      Value value;
      if (!scan_value(value, nullptr))
        return false;
      bool closed = false;
      if (value.kind == Kind::list || value.kind == Kind::object) {
        if (!enter_container(value.kind, closed))
          return false;
        if (!closed) {
          open.push_back(value.kind);
          if (value.kind == Kind::object && !(read_key(nullptr) && read_colon()))
            return false;
          continue;
        }
      }
      // A value has ended: close the containers it ends, up to the next element or member.
      for (;;) {
        if (open.empty())
          return true;
        if (!read_separator(open.back(), closed))
          return false;
        if (!closed)
          break;
        open.pop_back();
      }
      if (open.back() == Kind::object && !(read_key(nullptr) && read_colon()))
        return false;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t point_ = 0;
};

}  // namespace

Result<supervisor::StartParams> decode_start_params(std::string_view body) {
  return Decoder(body).run();
}

}  // namespace tamber::control_api
