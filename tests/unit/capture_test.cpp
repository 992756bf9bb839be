#include "service/hub/supervisor/capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "support/case_name.hpp"

// Where the address space can be capped (for the test of running out of memory).
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#include <unistd.h>
#define TAMBER_CAPPED_MEMORY 1
#endif

namespace tamber::supervisor {
namespace {

using tamber::test_support::CaseName;

using Lines = std::vector<std::string>;

// Everything the cutter makes of `chunks`, fed one after the other, then the end of stream.
Lines cut(const std::vector<std::string>& chunks) {
  LineCutter cutter;
  Lines lines;
  for (const std::string& chunk : chunks) {
    cutter.feed_ForTesting(chunk, lines);
  }
  cutter.finish_ForTesting(lines);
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
    CaseName{});

constexpr std::size_t MAX = MAX_ENTRY_TEXT;

std::string xs(std::size_t n) {
  return std::string(n, 'x');
}

std::string times(std::size_t n, const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += s;
  return out;
}

const std::string EURO = "\xe2\x82\xac";      // three bytes
const std::string GRIN = "\xf0\x9f\x98\x80";  // four bytes

// Lines at the bound and longer, with what lies at the cut.
class LongLineTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(LongLineTable, CutsLines) {
  EXPECT_EQ(cut(GetParam().chunks), GetParam().lines);
}

// Where the reads happen to cut the stream near the bound changes nothing.
TEST_P(LongLineTable, SameLinesWhereverTheStreamIsSplitNearTheBound) {
  std::string stream;
  for (const std::string& chunk : GetParam().chunks)
    stream += chunk;
  for (std::size_t at = MAX - 12; at <= std::min(stream.size(), MAX + 8); ++at) {
    EXPECT_EQ(cut({stream.substr(0, at), stream.substr(at)}), GetParam().lines) << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    AtTheBound, LongLineTable,
    ::testing::Values(
        CutCase{"ExactlyTheBoundIsOneEntry", {xs(MAX) + "\n"}, {xs(MAX)}},
        CutCase{"OneByteOver", {xs(MAX + 1) + "\n"}, {xs(MAX), "x"}},
        CutCase{"TwiceTheBoundEndsInNoEmptyEntry", {xs(2 * MAX) + "\n"}, {xs(MAX), xs(MAX)}},
        CutCase{"CharacterEndingAtTheBound", {xs(MAX - 3) + EURO + "\n"}, {xs(MAX - 3) + EURO}},
        CutCase{"CharacterStraddlingTheCutStartsTheNext",
                {xs(MAX - 1) + EURO + "y\n"},
                {xs(MAX - 1), EURO + "y"}},
        CutCase{"FourByteCharacterStraddling", {xs(MAX - 2) + GRIN + "\n"}, {xs(MAX - 2), GRIN}},
        CutCase{"StraddlingCharacterFedBytewise",
                {xs(MAX - 1), "\xe2", "\x82", "\xac", "\n"},
                {xs(MAX - 1), EURO}},
        CutCase{
            "ReplacementEndingAtTheBound", {xs(MAX - 3) + "\xff\n"}, {xs(MAX - 3) + REPLACEMENT}},
        CutCase{
            "ReplacementStraddlingTheCut", {xs(MAX - 1) + "\xff\n"}, {xs(MAX - 1), REPLACEMENT}},
        CutCase{"TruncatedSequenceAtTheCut",
                {xs(MAX - 2) + "\xe2\x82y\n"},
                {xs(MAX - 2), REPLACEMENT + "y"}},
        CutCase{"TruncatedSequenceAtTheCutThenLf",
                {xs(MAX - 1), "\xf0\x9f", "\n"},
                {xs(MAX - 1), REPLACEMENT}},
        // Each invalid byte grows into three: the bound counts the stored bytes.
        CutCase{"ReplacementsCountThreeBytes",
                {std::string(MAX / 3 + 1, '\xff') + "\n"},
                {times(MAX / 3, REPLACEMENT), REPLACEMENT}},
        CutCase{"CrAtTheBoundBeforeLfIsRemoved", {xs(MAX) + "\r\n"}, {xs(MAX)}},
        CutCase{"CrAtTheBoundInAChunkOfItsOwn", {xs(MAX), "\r", "\n"}, {xs(MAX)}},
        CutCase{"CrLfRightAfterACut", {xs(MAX + 1), "\r\n"}, {xs(MAX), "x"}},
        CutCase{"CrAtTheBoundFollowedByText", {xs(MAX) + "\ry\n"}, {xs(MAX), "\ry"}},
        CutCase{"TwoCrsAtTheBound", {xs(MAX) + "\r\r\n"}, {xs(MAX), "\r"}},
        CutCase{"CrAtTheBoundAtTheEndOfTheStream", {xs(MAX) + "\r"}, {xs(MAX), "\r"}},
        CutCase{"LongLastLineWithoutLf", {xs(MAX + 5)}, {xs(MAX), xs(5)}},
        CutCase{"LinesAfterALongOneAreWhole",
                {xs(MAX + 2) + "\nshort\n" + xs(MAX)},
                {xs(MAX), "xx", "short", xs(MAX)}}),
    CaseName{});

TEST(LineCutter, TenMegabytesWithoutLfAreBoundedEntries) {
  // A progress bar drawn with CR alone: never an LF.
  const std::string frame = "\r[=====>    ] 42 % " + EURO;
  std::string stream;
  while (stream.size() < (10u << 20))
    stream += frame;
  LineCutter cutter;
  Lines lines;
  std::size_t most_kept = 0;
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    cutter.feed_ForTesting(std::string_view(stream).substr(at, 8192), lines);
    most_kept = std::max(most_kept, lines.size());
  }
  cutter.finish_ForTesting(lines);
  std::string joined;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), MAX);
    EXPECT_GE(line.size() + 3, std::min(MAX, stream.size() - joined.size()));  // as long as can be
    joined += line;
  }
  EXPECT_EQ(joined, stream);
}

// A sink that keeps only the latest entries is spared the lines that its batch would push out
// again: after every feed it holds what it would hold had it been given every line.
TEST(LineCutter, SinkKeepingTheLatestEntriesEndsUpTheSame) {
  const std::vector<std::string> parts = {"a",  "bc\n",     "\r\n",  "\n", "\xff",
                                          EURO, "\xe2\x82", xs(300), "\r", "0123456789abcd\n"};
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    std::string stream;
    while (stream.size() < 60000)
      stream +=
          round % 8 == 0 && stream.size() < 100 ? xs(MAX + 100) : parts[random() % parts.size()];
    LineCutter every_line;
    LineCutter latest_only;
    LogRing reference;
    LogRing ring;
    for (std::size_t at = 0; at < stream.size();) {
      const std::string_view chunk = std::string_view(stream).substr(at, 1 + random() % 8192);
      every_line.feed(chunk, [&](std::span<std::string> e) { reference.push_entries(e); });
      latest_only.feed(
          chunk, [&](std::span<std::string> e) { ring.push_entries(e); }, LogRing::CAPACITY);
      ASSERT_EQ(ring.text(), reference.text()) << round << " at " << at;
      at += chunk.size();
    }
  }
}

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

TEST(LineCutter, LineLongerThanTheBufferButWithinTheBoundIsKeptWhole) {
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

TEST(CaptureLines, TenMegabytesWithoutLfKeepTheRingBounded) {
  std::string stream;
  for (std::size_t i = 0; stream.size() < (10u << 20); ++i)
    stream += static_cast<char>('a' + i % 26);
  const std::string text = captured(stream);
  // The ring holds the last hundred entries, each at most the bound, and they are the end of
  // the stream, cut where the bound says.
  EXPECT_LE(text.size(), LogRing::CAPACITY * (MAX + 2));
  std::string joined;
  std::size_t entries = 0;
  for (std::size_t at = 0; at < text.size(); ++entries) {
    const std::size_t lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    EXPECT_LE(lf - at, MAX);
    joined += text.substr(at, lf - at);
    at = lf + 2;
  }
  EXPECT_EQ(entries, LogRing::CAPACITY);
  const std::size_t last = stream.size() % MAX == 0 ? MAX : stream.size() % MAX;
  ASSERT_EQ(joined.size(), (LogRing::CAPACITY - 1) * MAX + last);
  EXPECT_EQ(joined, stream.substr(stream.size() - joined.size()));
}

// The sanitizers' allocators reserve their shadow memory up front and cannot live under a cap
// on the address space.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#undef TAMBER_CAPPED_MEMORY
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#undef TAMBER_CAPPED_MEMORY
#endif
#endif

#if defined(TAMBER_CAPPED_MEMORY)
// Runs in a child process (a death test): with the address space capped and all of it taken,
// a long line cannot be collected. It is given up, nothing escapes, and once memory is back
// the next line is captured.
int line_given_up_when_memory_runs_out() {
  const std::string long_line(100u << 10, 'y');  // needs a block the cutter does not have yet
  LineCutter cutter;
  Lines lines;
  lines.reserve(4);
  std::vector<void*> hoard;
  hoard.reserve(1u << 20);
  std::size_t mapped_pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%zu", &mapped_pages) != 1)
      mapped_pages = 0;
    std::fclose(f);
  }
  rlimit limit{};
  if (mapped_pages == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0)
    return 2;
  limit.rlim_cur = mapped_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
  if (::setrlimit(RLIMIT_AS, &limit) != 0)
    return 3;
  for (const std::size_t block : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{64}}) {
    while (hoard.size() < hoard.capacity()) {
      void* p = std::malloc(block);
      if (p == nullptr)
        break;
      hoard.push_back(p);
    }
  }
  cutter.feed_ForTesting(long_line, lines);
  for (void* p : hoard)
    std::free(p);
  cutter.feed_ForTesting("the rest of the long line\nnext\n", lines);
  cutter.finish_ForTesting(lines);
  return lines == Lines{"next"} ? 0 : 1;
}
#endif

TEST(LineCutterDeathTest, LineIsGivenUpWhenMemoryRunsOut) {
#if !defined(TAMBER_CAPPED_MEMORY)
  GTEST_SKIP() << "no cap on the address space here, or an allocator that cannot live under one";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(line_given_up_when_memory_runs_out()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace tamber::supervisor
