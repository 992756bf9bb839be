#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamber::platform {
namespace {

std::string digest_of(const std::string& input, std::size_t piece) {
  auto hash = Sha256::create();
  EXPECT_TRUE(hash.ok());
  for (std::size_t at = 0; at < input.size(); at += piece) {
    EXPECT_TRUE(hash->update(std::string_view(input).substr(at, piece)).ok());
  }
  auto digest = hash->finish();
  EXPECT_TRUE(digest.ok());
  return digest_text(*digest);
}

struct Vector {
  std::string input;
  const char* digest;
};

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

// The FIPS 180-4 examples, fed whole and in pieces of several sizes.
TEST_P(Sha256Vectors, GivesTheKnownDigestHowEverTheInputIsCut) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4096},
                            GetParam().input.size() + 1}) {
    EXPECT_EQ(digest_of(GetParam().input, piece), GetParam().digest) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        Vector{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{std::string(1000000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

TEST(DigestText, IsLowercaseHexHighHalfFirst) {
  Sha256Digest digest{};
  digest[0] = 0x0f;
  digest[1] = 0xa0;
  digest[31] = 0xff;
  const std::string text = digest_text(digest);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 4), "0fa0");
  EXPECT_EQ(text.substr(60), "00ff");
}

}  // namespace
}  // namespace tamber::platform
