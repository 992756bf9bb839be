#include <cstdio>

#include "platform/audit.hpp"
#include "text/utf8.hpp"

namespace tamber::platform {
namespace {

void append_hex_byte(std::string& out, unsigned char byte) {
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02X", byte);
  out += hex;
}

// Code points that would break a record's line, or make its text read otherwise than it is
// stored: C1 controls, the line and paragraph separators, and the bidirectional overrides
// and isolates, which turn the text that follows them around in a viewer.
bool hides_itself(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string audit_quote(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const text::DecodedCodePoint decoded = text::decode_utf8(text.substr(at));
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    if (at + length > limit) {
      break;
    }
    if (decoded.length == 0) {
      append_hex_byte(out, byte);
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      append_hex_byte(out, byte);
    } else if (hides_itself(decoded.code_point)) {
      char escaped[12];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(decoded.code_point));
      out += escaped;
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out += '"';
  if (at < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

std::string describe(const Requester& requester) {
  std::string out;
  if (requester.uid) {
    out = "uid " + std::to_string(*requester.uid);
  }
  if (!requester.user.empty()) {
    if (!out.empty()) {
      out += ' ';
    }
    out += "user " + audit_quote(requester.user);
  }
  if (requester.pid) {
    if (!out.empty()) {
      out += ' ';
    }
    out += "pid " + std::to_string(*requester.pid);
    if (!requester.program.empty()) {
      out += " (" + audit_quote(requester.program) + ")";
    }
  } else if (!out.empty()) {
    out += ", process unknown";
  }
  return out.empty() ? "an unknown requester" : out;
}

}  // namespace tamber::platform
