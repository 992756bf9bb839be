// SHA-256 through CNG, the system's own vetted implementation (and the one that uses the
// CPU's SHA instructions where there are any).
#include "platform/handle.hpp"
//
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/sha256.hpp"

namespace tamber::platform {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

Error cng_error(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
  return Error(what, Error(std::string("NTSTATUS ") + code));
}

}  // namespace

struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hash != nullptr) {
      ::BCryptDestroyHash(hash);
    }
    if (algorithm != nullptr) {
      ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
  }
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  NTSTATUS status =
      ::BCryptOpenAlgorithmProvider(&state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) {
    state->algorithm = nullptr;
    return cng_error("the SHA-256 computation could not be started", status);
  }
  // CNG allocates the hash object itself when given no buffer.
  status = ::BCryptCreateHash(state->algorithm, &state->hash, nullptr, 0, nullptr, 0, 0);
  if (!succeeded(status)) {
    state->hash = nullptr;
    return cng_error("the SHA-256 computation could not be started", status);
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG chunk =
        static_cast<ULONG>(std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max()));
    // BCryptHashData does not write to its input; the parameter is merely not const.
    const NTSTATUS status = ::BCryptHashData(
        state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
    if (!succeeded(status)) {
      return cng_error("the SHA-256 computation failed", status);
    }
    bytes.remove_prefix(chunk);
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  const NTSTATUS status =
      ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!succeeded(status)) {
    return cng_error("the SHA-256 computation failed", status);
  }
  return digest;
}

}  // namespace tamber::platform
