// The activity log's hot operations on a full ring of 100 entries of 80 bytes: one append
// (what a launch failure does), the logs reply text (what a logs request does), each beside
// the plainest code that does the same work, as its anchor; and capture's work on one pipe
// read of 16-byte lines (cutting them and handing them to the ring), without the pipe.
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <span>
#include <string>

#include "service/hub/supervisor/capture.hpp"
#include "service/hub/supervisor/log_ring.hpp"

namespace {

using tamber::supervisor::LogRing;

// 79 bytes of text; the ring adds the LF that makes an entry of 80.
const std::string LINE(79, 'x');

void fill(LogRing& ring) {
  for (std::size_t i = 0; i < LogRing::CAPACITY; ++i) {
    ring.push_line(LINE);
  }
}

void BM_log_ring_push(benchmark::State& state) {
  LogRing ring;
  fill(ring);
  for (auto _ : state) {
    ring.push_line(LINE);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_ring_push);

// A bounded list of strings behind a mutex, written the obvious way.
void BM_log_ring_push_anchor(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::string> entries(LogRing::CAPACITY, LINE + '\n');
  for (auto _ : state) {
    std::string text = LINE;
    text.push_back('\n');
    std::lock_guard lock(mutex);
    entries.pop_front();
    entries.push_back(std::move(text));
  }
  benchmark::DoNotOptimize(entries);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_log_ring_push_anchor);

void BM_log_ring_text(benchmark::State& state) {
  LogRing ring;
  fill(ring);
  for (auto _ : state) {
    std::string text = ring.text();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ring.text().size()));
}
BENCHMARK(BM_log_ring_text);

// The copy alone: the same bytes appended into one reserved string, without a lock.
void BM_log_ring_text_anchor(benchmark::State& state) {
  const std::deque<std::string> entries(LogRing::CAPACITY, LINE + '\n');
  std::size_t total = 0;
  for (const std::string& e : entries) {
    total += e.size() + 1;
  }
  for (auto _ : state) {
    std::string text;
    text.reserve(total);
    for (const std::string& e : entries) {
      if (!text.empty()) {
        text.push_back('\n');
      }
      text += e;
    }
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total - 1));
}
BENCHMARK(BM_log_ring_text_anchor);

// One read's worth of 16-byte lines at a time into a full ring, as capture_lines does
// (`kept`: the ring's capacity), and with every line made an entry and pushed (`kept`: all).
void BM_capture_read_into_ring(benchmark::State& state, std::size_t kept) {
  std::string line(15, 'l');
  line.push_back('\n');
  std::string read;
  while (read.size() + line.size() <= tamber::supervisor::CAPTURE_BUFFER_SIZE) {
    read += line;
  }
  LogRing ring;
  fill(ring);
  tamber::supervisor::LineCutter cutter;
  const auto into_ring = [&ring](std::span<std::string> entries) { ring.push_entries(entries); };
  for (auto _ : state) {
    cutter.feed(read, into_ring, kept);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(read.size() / line.size()));
}
BENCHMARK_CAPTURE(BM_capture_read_into_ring, kept_by_the_ring, LogRing::CAPACITY);
BENCHMARK_CAPTURE(BM_capture_read_into_ring, every_line,
                  tamber::supervisor::LineCutter::ALL_ENTRIES);

}  // namespace
