/*
 * Expresses times and frame rates as ratios, doubles and ticks, with 0 as the answer for an
 * invalid rate.
 */
#include <orvmediatypes/frame_rate.h>

#include <cmath>

namespace orvmediatypes {

boost::rational<long long> TimeToRatioTime(TickTime time) {
  return {time.GetTicks(), TickTime::kTicksPerSecond};
}

double FrameRate::GetValue() const {
  return IsValid() ? static_cast<double>(mNumerator) / static_cast<double>(mDenominator) : 0.0;
}

long long FrameRate::GetTicksPerFrame() const {
  constexpr double kUncountableTicks = 0x1p63;
  if (!IsValid()) return 0;
  const double ticks = TickTime::kTicksPerSecond / GetValue();
  // llround has no defined result from 2^63 up, which a tiny rate can reach, so that gives 0 too.
  return ticks < kUncountableTicks ? std::llround(ticks) : 0;
}

}  // namespace orvmediatypes
