// The shared secret that every request must present. Read once at start-up and shared
// read-only by all routes; it is never logged, shown or copied into replies.
#pragma once

#include <string>
#include <string_view>

namespace tamber::hub {

class AuthToken {
 public:
  // `text` is already trimmed and non-empty; load_auth_token guarantees that.
  explicit AuthToken(std::string text) : text_(std::move(text)) {}

  // Compares a presented value with the token. For values of the token's length the time
  // taken does not depend on where (or whether) the bytes differ, so the token cannot be
  // guessed byte by byte from response times.
  bool matches(std::string_view presented) const {
    if (presented.size() != text_.size()) {
      return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(text_[i]);
    }
    // Keep the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char sink = diff;
    return sink == 0;
  }

  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace tamber::hub
