// The HTTP/2 flood guard on its own: what each frame costs, what ends the connection, and
// that the walk finds the frames wherever the reads cut the bytes.
#include "service/hub/control_api/http2_flood_guard.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/case_name.hpp"
#include "support/http2_frames.hpp"

namespace tamber::control_api {
namespace {

using tamber::test_support::h2_frame;

constexpr std::size_t MAX = Http2FloodGuard::MAX_IDLE_FRAMES;

// The connection as the walk sees it: every DATA frame does work or none does.
struct FakeStreams final : Http2FloodGuard::Streams {
  bool data_works = true;
  bool end = false;
  std::vector<std::size_t> pad_lengths;  // what data_does_work was told, frame by frame
  std::vector<std::int32_t> walked;

  bool data_does_work(std::int32_t, std::uint8_t, std::size_t, std::size_t pad_length) override {
    pad_lengths.push_back(pad_length);
    return data_works;
  }
  void data_walked(std::int32_t stream_id) override { walked.push_back(stream_id); }
  bool ending() const override { return end; }
};

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string preface() {
  return std::string(NGHTTP2_CLIENT_MAGIC, NGHTTP2_CLIENT_MAGIC_LEN);
}

struct Case {
  const char* name;
  std::string frames;  // after the preface
  bool data_works;
  std::size_t spent;
  std::vector<std::int32_t> walked = {};
};

const std::string PADDED_EMPTY = std::string(1, '\x04') + std::string(4, '\0');  // pad 4, no data

const Case CASES[] = {
    {"PrefaceAloneCostsNothing", "", true, 0},
    {"PingCostsOne", h2_frame(NGHTTP2_PING, 0, 0, std::string(8, '\0')), true, 1},
    {"SettingsCostsOne", h2_frame(NGHTTP2_SETTINGS, 0, 0), true, 1},
    {"WindowUpdateCostsOne", h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 1, std::string(4, '\x01')), true,
     1},
    {"UnknownTypeCostsOne", h2_frame(0xfa, 0, 1, "xyz"), true, 1},
    {"ShortHeaderBlockCostsOne", h2_frame(NGHTTP2_HEADERS, 0, 1, std::string(100, 'h')), true, 1},
    {"LongHeaderBlockCostsEachBlockBegun",
     h2_frame(NGHTTP2_HEADERS, 0, 1, std::string(2 * 4096 + 1, 'h')), true, 3},
    {"EmptyContinuationCostsOne", h2_frame(NGHTTP2_CONTINUATION, 0, 1), true, 1},
    {"ContinuationCostsWhatItIsLong", h2_frame(NGHTTP2_CONTINUATION, 0, 1, std::string(4096, 'c')),
     true, 2},
    {"DataThatWorksIsFree", h2_frame(NGHTTP2_DATA, 0, 3, "body"), true, 0, {3}},
    {"DataThatNoStreamTakesCostsOne", h2_frame(NGHTTP2_DATA, 0, 3, "body"), false, 1, {3}},
    {"EmptyDataIsWalkedAtOnce", h2_frame(NGHTTP2_DATA, 0, 5), false, 1, {5}},
    {"PaddedDataIsJudgedWithItsPadLength",
     h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 7, PADDED_EMPTY),
     false,
     1,
     {7}},
    {"FramesAddUp",
     h2_frame(NGHTTP2_PING, 0, 0, std::string(8, '\0')) + h2_frame(NGHTTP2_DATA, 0, 1, "a") +
         h2_frame(NGHTTP2_PRIORITY, 0, 1, std::string(5, '\0')) + h2_frame(NGHTTP2_DATA, 0, 3, "b"),
     false,
     4,
     {1, 3}},
};

class FloodGuardCost : public ::testing::TestWithParam<Case> {};

// Each frame's cost, with the bytes handed over whole and one by one: the walk keeps its
// place across reads.
TEST_P(FloodGuardCost, SpendsWhatTheFrameCosts) {
  const Case& c = GetParam();
  const std::string bytes = preface() + c.frames;
  for (const bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    Http2FloodGuard guard;
    FakeStreams streams;
    streams.data_works = c.data_works;
    if (bytewise) {
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_TRUE(guard.walk(as_bytes(std::string_view(bytes).substr(i, 1)), streams));
      }
    } else {
      ASSERT_TRUE(guard.walk(as_bytes(bytes), streams));
    }
    EXPECT_EQ(MAX - guard.allowance(), c.spent);
    EXPECT_EQ(streams.walked, c.walked);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, FloodGuardCost, ::testing::ValuesIn(CASES),
                         tamber::test_support::CaseName{});

TEST(FloodGuard, PaddedDataTellsThePadLength) {
  Http2FloodGuard guard;
  FakeStreams streams;
  ASSERT_TRUE(
      guard.walk(as_bytes(preface() + h2_frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 7, PADDED_EMPTY) +
                          h2_frame(NGHTTP2_DATA, 0, 7, "x")),
                 streams));
  EXPECT_EQ(streams.pad_lengths, (std::vector<std::size_t>{4, 0}));
}

// The allowance holds MAX_IDLE_FRAMES idle frames; the next one ends the connection, in the
// middle of the bytes that bring it.
TEST(FloodGuard, TheFrameBeyondTheAllowanceEndsTheConnection) {
  Http2FloodGuard guard;
  FakeStreams streams;
  const std::string ping = h2_frame(NGHTTP2_PING, 0, 0, std::string(8, '\0'));
  ASSERT_TRUE(guard.walk(as_bytes(preface()), streams));
  for (std::size_t i = 0; i < MAX; ++i) {
    ASSERT_TRUE(guard.walk(as_bytes(ping), streams)) << "ping " << i;
  }
  EXPECT_EQ(guard.allowance(), 0u);
  EXPECT_FALSE(guard.walk(as_bytes(ping + h2_frame(NGHTTP2_DATA, 0, 1, "a")), streams));
  EXPECT_TRUE(streams.walked.empty()) << "the walk stops at the frame that overspends";
}

TEST(FloodGuard, ALongHeaderBlockCannotOverspendUnseen) {
  Http2FloodGuard guard;
  ASSERT_TRUE(guard.spend(MAX - 2));
  FakeStreams streams;
  EXPECT_FALSE(guard.walk(
      as_bytes(preface() + h2_frame(NGHTTP2_HEADERS, 0, 1, std::string(3 * 4096, 'h'))), streams));
  EXPECT_EQ(guard.allowance(), 0u);
}

TEST(FloodGuard, ProgressEarnsFramesBackUpToTheBound) {
  Http2FloodGuard guard;
  guard.earn();
  EXPECT_EQ(guard.allowance(), MAX);
  ASSERT_TRUE(guard.spend(10));
  guard.earn();
  EXPECT_EQ(guard.allowance(), MAX - 10 + Http2FloodGuard::IDLE_FRAMES_PER_PROGRESS);
  EXPECT_FALSE(guard.spend(MAX));
  EXPECT_EQ(guard.allowance(), 0u);
  guard.earn();
  EXPECT_TRUE(guard.spend(Http2FloodGuard::IDLE_FRAMES_PER_PROGRESS));
}

TEST(FloodGuard, AConnectionEndingAlreadyIsNotWalked) {
  Http2FloodGuard guard;
  FakeStreams streams;
  streams.end = true;
  EXPECT_TRUE(guard.walk(as_bytes(preface() + h2_frame(NGHTTP2_PING, 0, 0, std::string(8, '\0'))),
                         streams));
  EXPECT_EQ(guard.allowance(), MAX);
}

TEST(FloodGuard, RemembersTheLatestResetsOnly) {
  Http2FloodGuard guard;
  EXPECT_FALSE(guard.reset_lately(1));
  for (std::int32_t id = 1;
       id < 1 + 2 * static_cast<std::int32_t>(Http2FloodGuard::REMEMBERED_RESETS); id += 2) {
    guard.remember_reset(id);
  }
  EXPECT_TRUE(guard.reset_lately(1 + 2 * (Http2FloodGuard::REMEMBERED_RESETS - 1)));
  EXPECT_TRUE(guard.reset_lately(1));
  guard.remember_reset(1001);
  EXPECT_FALSE(guard.reset_lately(1)) << "the oldest is forgotten for the newest";
  EXPECT_TRUE(guard.reset_lately(3));
  EXPECT_TRUE(guard.reset_lately(1001));
}

}  // namespace
}  // namespace tamber::control_api
