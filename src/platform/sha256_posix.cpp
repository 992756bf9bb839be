#include <openssl/evp.h>

#include "platform/scoped.hpp"
#include "platform/sha256.hpp"

namespace tamber::platform {
namespace {

struct DigestContextTraits {
  using Value = EVP_MD_CTX*;
  static Value invalid() { return nullptr; }
  static void free(Value context) { EVP_MD_CTX_free(context); }
};

}  // namespace

struct Sha256::State {
  Scoped<DigestContextTraits> ctx;
};

Sha256::Sha256(std::unique_ptr<State> state) : state_(std::move(state)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->ctx.reset(EVP_MD_CTX_new());
  if (!state->ctx || EVP_DigestInit_ex(state->ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("the SHA-256 computation could not be started");
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    return Error("the SHA-256 computation failed");
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return Error("the SHA-256 computation failed");
  }
  return digest;
}

}  // namespace tamber::platform
