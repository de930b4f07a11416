// Rates per second, and times counted in ticks. Value types, safe on any thread.
#pragma once

#include <boost/rational.hpp>

#include <orvcore/export.h>

namespace orvmediatypes {

class TickTime {
 public:
  // At this count, a frame of every usual video rate (those over 1001 included) and a
  // sample of every usual audio rate up to 192 kHz last a whole number of ticks.
  static constexpr long long kTicksPerSecond = 141'120'000;

  constexpr TickTime() = default;

  static constexpr TickTime TicksToTime(long long ticks) { return TickTime(ticks); }
  constexpr long long GetTicks() const { return mTicks; }

 private:
  constexpr explicit TickTime(long long ticks) : mTicks(ticks) {}

  long long mTicks = 0;
};

// The time in seconds.
ORVPLATFORM_API boost::rational<long long> TimeToRatioTime(TickTime time);

// Frames, or samples, per second. Unless both terms are positive, the value and the ticks are 0.
class ORVPLATFORM_API FrameRate {
 public:
  FrameRate() = default;
  FrameRate(long long numerator, long long denominator)
      : mNumerator(numerator), mDenominator(denominator) {}

  double GetValue() const;

  // Rounded to the nearest tick. A frame too long to count gives 0.
  long long GetTicksPerFrame() const;

 private:
  bool IsValid() const { return mNumerator > 0 && mDenominator > 0; }

  long long mNumerator = 0;
  long long mDenominator = 1;
};

}  // namespace orvmediatypes
