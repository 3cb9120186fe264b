#pragma once

// A stand-in for the part of Google Benchmark's API that the benchmarks of
// this project use, for the Windows build, which has no Google Benchmark.
// Same names and meaning; the report is a plain table.

#include <chrono>
#include <cstdint>
#include <string>

namespace benchmark {

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class State {
 public:
  // Marked unused, as in Google Benchmark, for "for (auto _ : state)".
  struct __attribute__((unused)) Value {};
  class Iterator {
   public:
    explicit Iterator(std::int64_t left) : left_(left) {}
    Value operator*() const { return {}; }
    Iterator& operator++() {
      --left_;
      return *this;
    }
    bool operator!=(const Iterator&) const { return left_ > 0; }

   private:
    std::int64_t left_;
  };

  explicit State(std::int64_t iterations) : iterations_(iterations) {}

  Iterator begin();
  Iterator end() { return Iterator(0); }

  void PauseTiming();
  void ResumeTiming();
  void SkipWithError(const char* message);
  std::int64_t iterations() const { return iterations_; }

  // For the runner: wall-clock and this thread's processor time while
  // timing ran.
  std::chrono::nanoseconds elapsed() const;
  std::chrono::nanoseconds cpu() const;
  bool errorOccurred() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  using Clock = std::chrono::steady_clock;
  std::int64_t iterations_;
  Clock::time_point started_{};
  Clock::duration total_{};
  std::chrono::nanoseconds cpuStarted_{};
  std::chrono::nanoseconds cpuTotal_{};
  bool running_ = false;
  std::string error_;
};

class Benchmark {
 public:
  Benchmark(std::string name, void (*fn)(State&)) : name_(std::move(name)), fn_(fn) {}
  Benchmark* Unit(TimeUnit unit) {
    unit_ = unit;
    return this;
  }
  Benchmark* Iterations(std::int64_t n) {
    iterations_ = n;
    return this;
  }
  Benchmark* MinTime(double seconds) {
    minTime_ = seconds;
    return this;
  }
  Benchmark* Repetitions(int n) {
    repetitions_ = n;
    return this;
  }

  void run() const;

 private:
  std::string name_;
  void (*fn_)(State&);
  TimeUnit unit_ = kNanosecond;
  std::int64_t iterations_ = 0;  // 0: as many as MinTime needs
  double minTime_ = 0.5;
  int repetitions_ = 1;
};

namespace internal {
Benchmark* registerBenchmark(const char* name, void (*fn)(State&));
}  // namespace internal

template <class T>
inline void DoNotOptimize(T&& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

inline void ClobberMemory() { asm volatile("" : : : "memory"); }

}  // namespace benchmark

#define TW_MINIBENCH_CONCAT2(a, b) a##b
#define TW_MINIBENCH_CONCAT(a, b) TW_MINIBENCH_CONCAT2(a, b)
#define BENCHMARK(fn)                                                                            \
  [[maybe_unused]] static ::benchmark::Benchmark* TW_MINIBENCH_CONCAT(tw_minibench_, __LINE__) = \
      ::benchmark::internal::registerBenchmark(#fn, fn)
