#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"

namespace benchmark {

namespace {

// winpthreads implements the thread clock with GetThreadTimes.
std::chrono::nanoseconds threadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

State::Iterator State::begin() {
  ResumeTiming();
  return Iterator(iterations_);
}

void State::PauseTiming() {
  if (!running_) return;
  total_ += Clock::now() - started_;
  cpuTotal_ += threadCpuNow() - cpuStarted_;
  running_ = false;
}

void State::ResumeTiming() {
  if (running_) return;
  started_ = Clock::now();
  cpuStarted_ = threadCpuNow();
  running_ = true;
}

std::chrono::nanoseconds State::cpu() const {
  std::chrono::nanoseconds d = cpuTotal_;
  if (running_) d += threadCpuNow() - cpuStarted_;
  return d;
}

void State::SkipWithError(const char* message) {
  if (error_.empty()) error_ = message;
}

std::chrono::nanoseconds State::elapsed() const {
  Clock::duration d = total_;
  if (running_) d += Clock::now() - started_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

namespace {

std::vector<std::unique_ptr<Benchmark>>& registry() {
  static std::vector<std::unique_ptr<Benchmark>> all;
  return all;
}

const char* unitName(TimeUnit u) {
  switch (u) {
    case kNanosecond:
      return "ns";
    case kMicrosecond:
      return "us";
    case kMillisecond:
      return "ms";
    case kSecond:
      return "s";
  }
  return "ns";
}

double perUnit(TimeUnit u) {
  switch (u) {
    case kNanosecond:
      return 1;
    case kMicrosecond:
      return 1e3;
    case kMillisecond:
      return 1e6;
    case kSecond:
      return 1e9;
  }
  return 1;
}

}  // namespace

void Benchmark::run() const {
  for (int rep = 0; rep < repetitions_; ++rep) {
    // Grows the count until one run lasts MinTime, as Google Benchmark does.
    std::int64_t n = iterations_ > 0 ? iterations_ : 1;
    for (;;) {
      State state(n);
      fn_(state);
      const double ns = static_cast<double>(state.elapsed().count());
      const double cpuNs = static_cast<double>(state.cpu().count());
      if (state.errorOccurred()) {
        std::printf("%-40s ERROR: %s\n", name_.c_str(), state.error().c_str());
        return;
      }
      if (iterations_ > 0 || ns >= minTime_ * 1e9 || n >= 1'000'000'000) {
        const double per = static_cast<double>(n) * perUnit(unit_);
        std::printf("%-40s %14.3f %-2s %14.3f %-2s %10lld\n", name_.c_str(), ns / per,
                    unitName(unit_), cpuNs / per, unitName(unit_), static_cast<long long>(n));
        std::fflush(stdout);
        break;
      }
      const double wanted =
          ns > 0 ? minTime_ * 1e9 / ns * 1.4 * static_cast<double>(n) : static_cast<double>(n) * 10;
      n = std::clamp(static_cast<std::int64_t>(wanted), n + 1, n * 10);
    }
  }
}

namespace internal {

Benchmark* registerBenchmark(const char* name, void (*fn)(State&)) {
  registry().push_back(std::make_unique<Benchmark>(name, fn));
  return registry().back().get();
}

}  // namespace internal

}  // namespace benchmark

int main() {
  std::printf("%-40s %17s %17s %10s\n", "Benchmark", "Time", "CPU", "Iterations");
  for (const auto& b : benchmark::registry()) b->run();
  return 0;
}
