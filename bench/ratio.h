// Reports a figure as a ratio to a floor measured in the same run, which means much the same on a
// fast machine and on a slow one.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

#include <benchmark/benchmark.h>

namespace orvbench {

struct Timing {
  double mFigureSeconds;
  double mFloorSeconds;
};

template <class Work>
double SecondsPerCall(Work& work, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int call = 0; call < calls; ++call) {
    work();
    benchmark::ClobberMemory();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

// Times the two by turns and keeps the best round of each, because noise only ever adds time.
// `prepare` runs before each round, and is not timed.
template <class Work, class Floor>
Timing TimeAgainstFloor(
    Work work, Floor floor, int callsPerRound, const std::function<void()>& prepare = [] {}) {
  constexpr int kRounds = 1000;
  constexpr double kNever = std::numeric_limits<double>::infinity();
  Timing best{kNever, kNever};
  for (int round = 0; round < kRounds; ++round) {
    prepare();
    best.mFigureSeconds = std::min(best.mFigureSeconds, SecondsPerCall(work, callsPerRound));
    best.mFloorSeconds = std::min(best.mFloorSeconds, SecondsPerCall(floor, callsPerRound));
  }
  return best;
}

// Prints one line and returns whether the ratio is within the target.
inline bool PrintRatio(const char* name, Timing timing, double targetRatio) {
  constexpr double kMicrosPerSecond = 1e6;
  const double ratio = timing.mFigureSeconds / timing.mFloorSeconds;
  const bool met = ratio <= targetRatio;
  std::printf("%-40s figure %9.3f us   floor %9.3f us   ratio %6.2f   target %6.2f   %s\n", name,
              timing.mFigureSeconds * kMicrosPerSecond, timing.mFloorSeconds * kMicrosPerSecond,
              ratio, targetRatio, met ? "met" : "MISSED");
  return met;
}

// The same for a figure that may exceed its floor by `allowance`, all in `unit`.
inline bool PrintExcess(const char* name, double figure, double floor, double allowance,
                        const char* unit) {
  const bool met = figure - floor <= allowance;
  std::printf("%-40s figure %9.3f %-3s  floor %9.3f %-3s  above %6.2f   target %6.2f   %s\n", name,
              figure, unit, floor, unit, figure - floor, allowance, met ? "met" : "MISSED");
  return met;
}

}  // namespace orvbench
