// The supervisor's figures, in process: hashing a large file through file_sha256, capture of a
// child's standard error into the log ring, and the time from a start request to its reply
// beside a bare spawn of the same program. bench/run.py passes the files through the
// environment:
//
//   TAMBER_BENCH_HASH_FILE      the file to hash
//   TAMBER_BENCH_CHILD          the bench child (defaults to the one built beside this)
//   TAMBER_BENCH_CAPTURE_LINES  lines the bench child writes (10,000,000)
//   TAMBER_BENCH_FIXTURE_CHILD  the program started again and again (defaults to the tests'
//                               fixture child)
//   TAMBER_BENCH_FIXTURE_ARG    its argument ("!sleep", the fixture child's way of staying up)
//   TAMBER_BENCH_STARTS         starts to time (200)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"

extern char** environ;

namespace {

using tamber::supervisor::ChildSlot;
using tamber::supervisor::LogRing;
using tamber::supervisor::StartParams;
using tamber::supervisor::Supervisor;
using Clock = std::chrono::steady_clock;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : (fallback != nullptr ? fallback : "");
}

#ifdef TAMBER_BENCH_CHILD_PATH
constexpr const char* DEFAULT_CHILD = TAMBER_BENCH_CHILD_PATH;
#else
constexpr const char* DEFAULT_CHILD = nullptr;
#endif
#ifdef TAMBER_BENCH_FIXTURE_PATH
constexpr const char* DEFAULT_FIXTURE = TAMBER_BENCH_FIXTURE_PATH;
#else
constexpr const char* DEFAULT_FIXTURE = nullptr;
#endif

// The ring and slot outlive every capture thread, as the process-wide ones do.
LogRing& bench_ring() {
  static LogRing* const ring = new LogRing();
  return *ring;
}
ChildSlot& bench_slot() {
  static ChildSlot* const slot = new ChildSlot();
  return *slot;
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void BM_file_sha256(benchmark::State& state) {
  const std::string path = setting("TAMBER_BENCH_HASH_FILE", nullptr);
  if (path.empty()) {
    state.SkipWithError("TAMBER_BENCH_HASH_FILE is not set");
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto digest = tamber::supervisor::file_sha256_ForTesting(path);
    if (!digest) {
      state.SkipWithError("the file cannot be hashed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    bytes = std::ftell(f);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_file_sha256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// From the start request until the child's last line is in the ring.
void BM_capture_lines(benchmark::State& state) {
  const std::string child = setting("TAMBER_BENCH_CHILD", DEFAULT_CHILD);
  const long lines = std::atol(setting("TAMBER_BENCH_CAPTURE_LINES", "10000000").c_str());
  auto digest = tamber::supervisor::file_sha256_ForTesting(child);
  if (child.empty() || !digest || lines <= 0) {
    state.SkipWithError("no bench child to run");
    return;
  }
  LogRing& ring = bench_ring();
  Supervisor supervisor(digest.value(), ring, bench_slot());
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string last = "capture-done-" + std::to_string(++round);
    const auto started = Clock::now();
    const std::string reply =
        supervisor.start_process(StartParams{child, std::to_string(lines) + ",16," + last});
    if (!reply.empty()) {
      state.SkipWithError(reply.c_str());
      return;
    }
    const std::string wanted = last + "\n";
    for (;;) {
      const std::string text = ring.text();
      if (text.size() >= wanted.size() &&
          text.compare(text.size() - wanted.size(), wanted.size(), wanted) == 0) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double s = std::chrono::duration<double>(Clock::now() - started).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  supervisor.stop_process();
  state.counters["lines_per_second"] =
      static_cast<double>(lines) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_capture_lines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

std::string fixture_arg() {
  return setting("TAMBER_BENCH_FIXTURE_ARG", "!sleep");
}

int starts_to_time() {
  return std::max(1, std::atoi(setting("TAMBER_BENCH_STARTS", "200").c_str()));
}

// Each start stops the child the one before it launched, as a client's restart does.
void BM_start_to_reply(benchmark::State& state) {
  const std::string fixture = setting("TAMBER_BENCH_FIXTURE_CHILD", DEFAULT_FIXTURE);
  auto digest = tamber::supervisor::file_sha256_ForTesting(fixture);
  if (fixture.empty() || !digest) {
    state.SkipWithError("no fixture child to run");
    return;
  }
  Supervisor supervisor(digest.value(), bench_ring(), bench_slot());
  const StartParams params{fixture, fixture_arg()};
  std::vector<double> starts;
  std::vector<double> hashes;
  for (auto _ : state) {
    for (int i = 0; i < starts_to_time(); ++i) {
      const auto t0 = Clock::now();
      const std::string reply = supervisor.start_process(params);
      const auto t1 = Clock::now();
      if (!reply.empty()) {
        state.SkipWithError(reply.c_str());
        return;
      }
      starts.push_back(microseconds(t1 - t0));
      const auto h0 = Clock::now();
      benchmark::DoNotOptimize(tamber::supervisor::file_sha256_ForTesting(fixture));
      hashes.push_back(microseconds(Clock::now() - h0));
    }
  }
  supervisor.stop_process();
  state.counters["median_us"] = percentile(starts, 0.5);
  state.counters["p99_us"] = percentile(starts, 0.99);
  state.counters["hash_median_us"] = percentile(hashes, 0.5);
}
BENCHMARK(BM_start_to_reply)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The anchor: the same program spawned bare, after ending the one spawned before.
void BM_bare_spawn(benchmark::State& state) {
  std::string fixture = setting("TAMBER_BENCH_FIXTURE_CHILD", DEFAULT_FIXTURE);
  if (fixture.empty() || access(fixture.c_str(), X_OK) != 0) {
    state.SkipWithError("no fixture child to run");
    return;
  }
  std::string arg = fixture_arg();
  char* argv[] = {fixture.data(), arg.data(), nullptr};
  std::vector<double> spawns;
  pid_t previous = -1;
  for (auto _ : state) {
    for (int i = 0; i < starts_to_time(); ++i) {
      const auto t0 = Clock::now();
      if (previous > 0) {
        kill(previous, SIGKILL);
        waitpid(previous, nullptr, 0);
      }
      pid_t child = -1;
      if (posix_spawn(&child, fixture.c_str(), nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      spawns.push_back(microseconds(Clock::now() - t0));
      previous = child;
    }
  }
  if (previous > 0) {
    kill(previous, SIGKILL);
    waitpid(previous, nullptr, 0);
  }
  state.counters["median_us"] = percentile(spawns, 0.5);
  state.counters["p99_us"] = percentile(spawns, 0.99);
}
BENCHMARK(BM_bare_spawn)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
