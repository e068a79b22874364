#pragma once
// What every benchmark shares: the quick mode of CTest's bench-smoke label and the way a figure is
// reported beside its anchor.
//
// QH_BENCH_SMOKE=1 runs each benchmark once on a tiny input, only to show that it still works;
// `scripts/bench` runs them in full and prints every reported ratio in one table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace qh::bench {

inline bool smoke() {
  static const bool on = [] {
    const char* v = std::getenv("QH_BENCH_SMOKE");
    return v != nullptr && std::string_view(v) == "1";
  }();
  return on;
}

// Repetitions of a measured pair: `full` normally, one in smoke mode.
inline int reps(int full) { return smoke() ? 1 : full; }

// For benchmarks timed by the library: a single iteration in smoke mode.
inline void once_in_smoke(benchmark::internal::Benchmark* b) {
  if (smoke()) b->Iterations(1);
}

// `full` items normally, `tiny` in smoke mode.
inline int size(int full, int tiny) { return smoke() ? tiny : full; }

inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times a figure and its anchor on the same work, alternating which runs first, and collects
// the seconds of each.
struct Pair {
  std::vector<double> figure;
  std::vector<double> anchor;
};

// Reports the medians in milliseconds, their ratio (figure over anchor) and the goal for it; the
// label names both sides ("figure | anchor").
inline void report(benchmark::State& state, const Pair& pair, double goal, const std::string& figure_name,
                   const std::string& anchor_name) {
  state.SetLabel(figure_name + " | " + anchor_name);
  const double figure = median(pair.figure);
  const double anchor = median(pair.anchor);
  state.counters["figure_ms"] = figure * 1000.0;
  state.counters["anchor_ms"] = anchor * 1000.0;
  state.counters["ratio"] = anchor > 0 ? figure / anchor : 0.0;
  state.counters["goal"] = goal;
}

}  // namespace qh::bench
