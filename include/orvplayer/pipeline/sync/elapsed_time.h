/*
 * Reads the high-precision tick counter and turns the span between two readings into fractional
 * seconds.
 */
#pragma once

#include <orvcore/high_precision_time.h>

namespace orvplayer {

inline unsigned long long CurrentTick() {
  return orvcore::utility::HighPrecisionTime::GetTickCount();
}

inline double SecondsBetween(unsigned long long tick, unsigned long long otherTick) {
  constexpr double kNanosPerSecond = 1e9;
  const auto nanos = orvcore::utility::HighPrecisionTime::AbsoluteHostDeltaToNanos(tick, otherTick);
  // Dividing as a double keeps the fraction: 250,000,000 ns gives 0.25.
  return static_cast<double>(nanos) / kNanosPerSecond;
}

// `tick` goes in as the first reading, the present as the second.
inline double SecondsSince(unsigned long long tick) { return SecondsBetween(tick, CurrentTick()); }

}  // namespace orvplayer
