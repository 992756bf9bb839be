#include "service/hub/supervisor/log_ring.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "support/probes.hpp"

namespace tamber::supervisor {
namespace {

constexpr std::size_t CAPACITY = LogRing::CAPACITY;
static_assert(CAPACITY == 100, "the log keeps the latest hundred entries");

TEST(LogRing, EmptyRingGivesEmptyText) {
  LogRing ring;
  EXPECT_EQ(ring.text(), "");
  EXPECT_EQ(ring.text(), ring.text());
}

TEST(LogRing, EntriesAreSeparatedByAnEmptyLine) {
  LogRing ring;
  ring.push_line("a");
  ring.push_line("b");
  EXPECT_EQ(ring.text(), "a\n\nb\n");
  EXPECT_EQ(ring.text(), "a\n\nb\n");  // reading leaves the ring unchanged
}

TEST(LogRing, EmptyAndCarriageReturnTextsAreKept) {
  LogRing ring;
  ring.push_line("");
  ring.push_line("x\ry");
  EXPECT_EQ(ring.text(), "\n\nx\ry\n");
}

TEST(LogRing, KeepsTheLatestHundred) {
  for (const std::size_t appends : {CAPACITY, CAPACITY + 1, 2 * CAPACITY + 50}) {
    LogRing ring;
    for (std::size_t i = 1; i <= appends; ++i) {
      ring.push_line(std::to_string(i));
    }
    std::string expected;
    for (std::size_t i = appends - CAPACITY + 1; i <= appends; ++i) {
      if (!expected.empty())
        expected += "\n";
      expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(test_support::Probe::size(ring), CAPACITY) << appends;
    EXPECT_EQ(ring.text(), expected) << appends;
  }
}

TEST(LogRing, PushEntryHandsBackTheDroppedEntry) {
  LogRing ring;
  std::string entry;
  for (std::size_t i = 1; i <= CAPACITY; ++i) {
    entry = "line " + std::to_string(i) + "\n";
    ring.push_entry(entry);
    EXPECT_EQ(entry, "") << i;  // nothing dropped while the ring fills
  }
  entry = "line " + std::to_string(CAPACITY + 1) + "\n";
  ring.push_entry(entry);
  EXPECT_EQ(entry, "line 1\n");
  entry.clear();
  entry += "line " + std::to_string(CAPACITY + 2) +
           "\n";  // the handed-back storage carries the next entry
  ring.push_entry(entry);
  EXPECT_EQ(entry, "line 2\n");

  // Mixed with push_line, which adds the LF itself; the text is the same as with push_line alone.
  ring.push_line("line " + std::to_string(CAPACITY + 3));
  LogRing reference;
  for (std::size_t i = 4; i <= CAPACITY + 3; ++i) {
    reference.push_line("line " + std::to_string(i));
  }
  EXPECT_EQ(test_support::Probe::size(ring), CAPACITY);
  EXPECT_EQ(ring.text(), reference.text());
}

TEST(LogRing, ConcurrentAppendsStayWhole) {
  LogRing ring;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) {
        ring.push_line(std::string(40, static_cast<char>('a' + t)));
        (void)ring.text();
      }
    });
  }
  for (auto& w : writers)
    w.join();
  const std::string text = ring.text();
  ASSERT_EQ(test_support::Probe::size(ring), CAPACITY);
  // Every entry is one letter repeated 40 times; entries never interleave inside a line.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < CAPACITY; ++i) {
    const std::string line = text.substr(pos, 40);
    EXPECT_EQ(line, std::string(40, line[0]));
    pos += 40 + (i + 1 == CAPACITY ? 1 : 2);
  }
  EXPECT_EQ(pos, text.size());
}

}  // namespace
}  // namespace tamber::supervisor
