// SHA-256 (FIPS 180-4) through the operating system's own vetted implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "text/hex.hpp"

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
  return text::hex_text(digest);
}

// How many bytes a streamed hash asks for at a time. Its stop token is looked at once a read,
// so this bounds how long a hash nobody waits for goes on.
inline constexpr std::size_t HASH_READ_SIZE = 4096;

// The failure of a hash that was given up.
inline Error abandoned_error() {
  return Error("the hash was given up: nobody waits for it any more");
}

struct StreamDigest {
  std::string text;        // as digest_text gives it
  std::uint64_t size = 0;  // how many bytes were hashed
};

// Fills the span it is given with the next bytes of a stream and says how many; 0 at its end.
using ReadPiece = std::function<Result<std::size_t>(std::span<char>)>;
// Sees each piece of a stream once it has been hashed.
using SeePiece = std::function<Result<void>(std::string_view)>;

// The digest of a whole stream, read from the start in pieces of at most HASH_READ_SIZE bytes,
// each also handed to `seen` where one is given. Fails with the first failure of `read` or
// `seen`, and, before the next read, once `abandoned` is stopped (abandoned_error()).
Result<StreamDigest> sha256_stream(const ReadPiece& read, const std::stop_token& abandoned = {},
                                   const SeePiece& seen = {});

}  // namespace tamber::platform
