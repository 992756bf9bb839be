#include "service/hub/capture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"

namespace tamber::hub {
namespace {

using Lines = std::vector<std::string>;

// Everything the cutter makes of `chunks`, fed one after the other, then the end of stream.
Lines cut(const std::vector<std::string>& chunks) {
  LineCutter cutter;
  Lines lines;
  for (const std::string& chunk : chunks) {
    cutter.feed(chunk, lines);
  }
  cutter.finish(lines);
  return lines;
}

struct CutCase {
  const char* name;
  std::vector<std::string> chunks;
  Lines lines;
};

class LineCutterTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(LineCutterTable, CutsLines) {
  EXPECT_EQ(cut(GetParam().chunks), GetParam().lines);
}

const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

INSTANTIATE_TEST_SUITE_P(
    Table, LineCutterTable,
    ::testing::Values(CutCase{"CrLfThenLf", {"a\r\nb\n"}, {"a", "b"}},
                      CutCase{"NoFinalLf", {"a"}, {"a"}}, CutCase{"Nothing", {}, {}},
                      CutCase{"EmptyChunks", {"", ""}, {}}, CutCase{"OnlyLf", {"\n"}, {""}},
                      CutCase{"TwoEmptyLines", {"\n\n"}, {"", ""}},
                      CutCase{"OneCrRemovedOfTwo", {"a\r\r\n"}, {"a\r"}},
                      CutCase{"CrAtEndOfStreamKept", {"a\r"}, {"a\r"}},
                      CutCase{"CrInsideKept", {"a\rb\n"}, {"a\rb"}},
                      CutCase{"OnlyCrLf", {"\r\n"}, {""}},
                      CutCase{"CrAndLfInDifferentChunks", {"a\r", "\nb"}, {"a", "b"}},
                      CutCase{"LineAcrossChunks", {"ab", "cd", "e\nf"}, {"abcde", "f"}},
                      CutCase{"InvalidByteReplacedAndCaptureGoesOn",
                              {"a\xff"
                               "b\n",
                               "next\n", "\xc3"},
                              {"a" + REPLACEMENT + "b", "next", REPLACEMENT}},
                      CutCase{"TruncatedSequenceBeforeLf", {"x\xe2\x82\n"}, {"x" + REPLACEMENT}},
                      CutCase{"MultibyteAcrossChunks", {"\xe2\x82", "\xac\n"}, {"\xe2\x82\xac"}},
                      CutCase{"NulKept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}}),
    [](const ::testing::TestParamInfo<CutCase>& param_info) { return param_info.param.name; });

TEST(LineCutter, AnySplitOfTheStreamGivesTheSameLines) {
  const std::string stream = "first\r\n\nsecond\rline\n\xff\xfe bad\n\xe2\x82\xac euro\r\r\n" +
                             std::string(20000, 'x') + "\nlast\r";
  const Lines whole = cut({stream});
  ASSERT_EQ(whole.size(), 7u);
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t size = std::min<std::size_t>(stream.size() - at, random() % 40);
      chunks.push_back(stream.substr(at, size));
      at += size;
    }
    ASSERT_EQ(cut(chunks), whole);
  }
}

TEST(LineCutter, LineLongerThanTheBufferIsKeptWhole) {
  std::string line;
  for (std::size_t i = 0; i < 3 * CAPTURE_BUFFER_SIZE + 17; ++i) {
    line.push_back(static_cast<char>('a' + i % 26));
  }
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < line.size(); at += CAPTURE_BUFFER_SIZE) {
    chunks.push_back(line.substr(at, CAPTURE_BUFFER_SIZE));
  }
  chunks.push_back("\n");
  EXPECT_EQ(cut(chunks), Lines{line});
}

std::string captured(const std::string& written) {
  auto pipe = platform::create_pipe();
  EXPECT_TRUE(pipe.ok());
  LogRing log;
  std::thread writer([&] {
    EXPECT_TRUE(pipe->write_end.write_all(written).ok());
    pipe->write_end = platform::PipeWriter();  // the end of the stream
  });
  capture_lines(pipe->read_end, log);
  writer.join();
  return log.text();
}

TEST(CaptureLines, AppendsEachLineToTheLogUntilTheEndOfTheStream) {
  EXPECT_EQ(captured("a\r\nb\n"), "a\n\nb\n");
  EXPECT_EQ(captured("no final lf"), "no final lf\n");
  EXPECT_EQ(captured(""), "");
  EXPECT_EQ(captured("\n"), "\n");
  EXPECT_EQ(captured("x\xff\ny\n"), "x" + REPLACEMENT + "\n\ny\n");
}

TEST(CaptureLines, LineOfTwentyThousandBytesIsOneEntry) {
  const std::string line(20000, 'z');
  EXPECT_EQ(captured(line + "\nnext\n"), line + "\n\nnext\n");
}

}  // namespace
}  // namespace tamber::hub
