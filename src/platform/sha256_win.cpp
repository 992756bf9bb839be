// SHA-256 through CNG (bcrypt.dll).
#include "platform/handle.hpp"
#include "platform/scoped.hpp"
#include "platform/sha256.hpp"

#include <bcrypt.h>

#include <algorithm>

namespace tamber::platform {

namespace {

struct BcryptHashTraits {
  using Value = BCRYPT_HASH_HANDLE;
  static Value invalid() { return nullptr; }
  static void free(Value hash) { ::BCryptDestroyHash(hash); }
};

}  // namespace

struct Sha256::State {
  Scoped<BcryptHashTraits> hash;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

namespace {

// One provider for the process, opened on first use and kept: creating hashes from it is
// safe from any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(
            ::BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return handle;
  }();
  return provider;
}

}  // namespace

Result<Sha256> Sha256::create() {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  auto state = std::make_unique<State>();
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider == nullptr ||
      !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0))) {
    return Error("the SHA-256 computation could not be started");
  }
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    const ULONG size = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
    if (!BCRYPT_SUCCESS(::BCryptHashData(state_->hash.get(), data, size, 0))) {
      return Error("the SHA-256 computation failed");
    }
    bytes.remove_prefix(size);
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  if (!BCRYPT_SUCCESS(::BCryptFinishHash(state_->hash.get(), digest.data(),
                                         static_cast<ULONG>(digest.size()), 0))) {
    return Error("the SHA-256 computation failed");
  }
  return digest;
}

}  // namespace tamber::platform
