#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <stop_token>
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

// A stream that gives `input` in reads of at most `most` bytes, counting them.
struct Stream {
  std::string_view input;
  std::size_t most;
  std::size_t reads = 0;
  std::size_t largest_ask = 0;

  ReadPiece reader() {
    return [this](std::span<char> buffer) -> Result<std::size_t> {
      ++reads;
      largest_ask = std::max(largest_ask, buffer.size());
      const std::size_t n = std::min({buffer.size(), most, input.size()});
      std::copy_n(input.data(), n, buffer.data());
      input.remove_prefix(n);
      return n;
    };
  }
};

TEST(Sha256Stream, HashesAndHandsOnEveryPieceOfTheStream) {
  const std::string input(1000000, 'a');
  for (std::size_t most : {std::size_t{1000}, HASH_READ_SIZE, 2 * HASH_READ_SIZE}) {
    Stream stream{input, most};
    std::string seen;
    auto hashed = sha256_stream(stream.reader(), {}, [&](std::string_view piece) -> Result<void> {
      seen += piece;
      return {};
    });
    ASSERT_TRUE(hashed.ok()) << hashed.error().describe();
    EXPECT_EQ(hashed->text, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hashed->size, input.size());
    EXPECT_EQ(seen, input);
    EXPECT_EQ(stream.largest_ask, HASH_READ_SIZE);
  }
}

TEST(Sha256Stream, EndsAtTheFirstFailureOrOnceGivenUp) {
  const std::string input(10 * HASH_READ_SIZE, 'x');
  // Given up after the third read: no fourth one.
  Stream stream{input, HASH_READ_SIZE};
  std::stop_source client;
  const ReadPiece counted = stream.reader();
  auto abandoned = sha256_stream(
      [&](std::span<char> buffer) {
        auto n = counted(buffer);
        if (stream.reads == 3) {
          client.request_stop();
        }
        return n;
      },
      client.get_token());
  ASSERT_FALSE(abandoned.ok());
  EXPECT_EQ(abandoned.error().message(), abandoned_error().message());
  EXPECT_EQ(stream.reads, 3u);

  auto unreadable = sha256_stream(
      [](std::span<char>) -> Result<std::size_t> { return Error("the disk is gone"); });
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "the disk is gone");

  Stream refused_stream{input, HASH_READ_SIZE};
  auto refused = sha256_stream(refused_stream.reader(), {},
                               [](std::string_view) -> Result<void> { return Error("full"); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "full");
  EXPECT_EQ(refused_stream.reads, 1u);
}

}  // namespace
}  // namespace tamber::platform
