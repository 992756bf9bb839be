#include <array>
#include <utility>

#include "platform/sha256.hpp"

namespace tamber::platform {

Result<StreamDigest> sha256_stream(const ReadPiece& read, const std::stop_token& abandoned,
                                   const SeePiece& seen) {
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  std::array<char, HASH_READ_SIZE> buffer{};
  std::uint64_t size = 0;
  for (;;) {
    // One atomic load per read: a hash nobody waits for ends within a read.
    if (abandoned.stop_requested()) {
      return abandoned_error();
    }
    auto n = read(buffer);
    if (!n) {
      return std::move(n).error();
    }
    if (*n == 0) {
      break;
    }
    const std::string_view piece(buffer.data(), *n);
    if (auto fed = hash->update(piece); !fed) {
      return std::move(fed).error();
    }
    if (seen) {
      if (auto taken = seen(piece); !taken) {
        return std::move(taken).error();
      }
    }
    size += *n;
  }
  auto digest = hash->finish();
  if (!digest) {
    return std::move(digest).error();
  }
  return StreamDigest{digest_text(*digest), size};
}

}  // namespace tamber::platform
