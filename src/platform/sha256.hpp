// SHA-256 (FIPS 180-4) through the operating system's own vetted implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tamber::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation.
class Sha256 {
 public:
  static Result<Sha256> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  Result<void> update(std::string_view bytes);
  // Ends the computation; the object cannot be fed again afterwards.
  Result<Sha256Digest> finish();

 private:
  struct State;
  explicit Sha256(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The digest as 64 lowercase hexadecimal characters, high half of each byte first.
inline std::string digest_text(const Sha256Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

}  // namespace tamber::platform
