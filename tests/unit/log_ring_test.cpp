#include "service/hub/supervisor/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/probes.hpp"

namespace tamber::hub {
namespace {

TEST(LogRing, EmptyRingGivesEmptyText) {
  LogRing ring;
  EXPECT_EQ(ring.text(), "");
  EXPECT_EQ(ring.text(), ring.text());
}

TEST(LogRing, EntriesAreSeparatedByAnEmptyLine) {
  LogRing ring;
  ring.push("a");
  ring.push("b");
  EXPECT_EQ(ring.text(), "a\n\nb\n");
  EXPECT_EQ(ring.text(), "a\n\nb\n");  // reading leaves the ring unchanged
}

TEST(LogRing, EmptyAndCarriageReturnTextsAreKept) {
  LogRing ring;
  ring.push("");
  ring.push("x\ry");
  EXPECT_EQ(ring.text(), "\n\nx\ry\n");
}

TEST(LogRing, KeepsTheLatestHundred) {
  for (const int appends : {100, 101, 250}) {
    LogRing ring;
    for (int i = 1; i <= appends; ++i) {
      ring.push(std::to_string(i));
    }
    std::string expected;
    for (int i = appends - 99; i <= appends; ++i) {
      if (!expected.empty())
        expected += "\n";
      expected += std::to_string(i) + "\n";
    }
    EXPECT_EQ(testing::Probe::size(ring), 100u) << appends;
    EXPECT_EQ(ring.text(), expected) << appends;
  }
}

TEST(LogRing, PushEntryHandsBackTheDroppedEntry) {
  LogRing ring;
  std::string entry;
  for (int i = 1; i <= 100; ++i) {
    entry = "line " + std::to_string(i) + "\n";
    ring.push_entry(entry);
    EXPECT_EQ(entry, "") << i;  // nothing dropped while the ring fills
  }
  entry = "line 101\n";
  ring.push_entry(entry);
  EXPECT_EQ(entry, "line 1\n");
  entry.clear();
  entry += "line 102\n";  // the handed-back storage carries the next entry
  ring.push_entry(entry);
  EXPECT_EQ(entry, "line 2\n");

  // Mixed with push, which adds the LF itself; the text is the same as with push alone.
  ring.push("line 103");
  LogRing reference;
  for (int i = 4; i <= 103; ++i) {
    reference.push("line " + std::to_string(i));
  }
  EXPECT_EQ(testing::Probe::size(ring), 100u);
  EXPECT_EQ(ring.text(), reference.text());
}

TEST(LogRing, ConcurrentAppendsStayWhole) {
  LogRing ring;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&ring, t] {
      for (int i = 0; i < 500; ++i) {
        ring.push(std::string(40, static_cast<char>('a' + t)));
        (void)ring.text();
      }
    });
  }
  for (auto& w : writers)
    w.join();
  const std::string text = ring.text();
  ASSERT_EQ(testing::Probe::size(ring), 100u);
  // Every entry is one letter repeated 40 times; entries never interleave inside a line.
  std::size_t pos = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string line = text.substr(pos, 40);
    EXPECT_EQ(line, std::string(40, line[0]));
    pos += 40 + (i == 99 ? 1 : 2);
  }
  EXPECT_EQ(pos, text.size());
}

TEST(LogRing, ProcessWideRingIsShared) {
  const std::size_t before = testing::Probe::size(log_ring());
  push_log("from the process-wide ring");
  EXPECT_EQ(testing::Probe::size(log_ring()), std::min<std::size_t>(before + 1, LogRing::CAPACITY));
  EXPECT_NE(log_ring().text().find("from the process-wide ring\n"), std::string::npos);
}

}  // namespace
}  // namespace tamber::hub
