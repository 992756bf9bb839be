// The shared secret that every request must present. Read once at start-up and shared
// read-only by all routes; it is never logged, shown or copied into replies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tamber::control_api {

class AuthToken {
 public:
  // `text` is already trimmed and non-empty; load_auth_token guarantees that.
  explicit AuthToken(std::string text) : text_(std::move(text)) {}

  // Compares a presented value with the token. For values of the token's length the time
  // taken does not depend on where (or whether) the bytes differ, so the token cannot be
  // guessed byte by byte from response times.
  bool matches(std::string_view presented) const {
    return compare(presented, [](std::string_view text, std::size_t i) {
      return static_cast<unsigned char>(text[i]);
    });
  }

  // The same comparison with every byte fetched through `load(text, index)`; tests pass one
  // that records the fetches, to show that the comparison takes the same path whichever
  // bytes differ.
  template <class Load>
  bool matches_ForTesting(std::string_view presented, Load&& load) const {
    return compare(presented, std::forward<Load>(load));
  }

  std::size_t size() const { return text_.size(); }

 private:
  // Every byte of both texts is fetched, in order, the differences are gathered without a
  // branch, and the result is read once at the end.
  template <class Load>
  bool compare(std::string_view presented, Load&& load) const {
    if (presented.size() != text_.size()) {
      return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      diff |= static_cast<unsigned char>(load(presented, i) ^ load(std::string_view(text_), i));
    }
    // Keep the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char sink = diff;
    return sink == 0;
  }

  std::string text_;
};

}  // namespace tamber::control_api
