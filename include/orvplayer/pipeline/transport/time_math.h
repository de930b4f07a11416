// Arithmetic on times that is defined for every value a host can pass.
#pragma once

#include <algorithm>
#include <cmath>

#include <boost/rational.hpp>

namespace orvplayer {

// Stands for "none" in frame numbers and times.
inline constexpr long long kNone = -1;

// Times are held within this before any arithmetic, so that a sum of several cannot overflow.
inline constexpr long long kTimeLimit = 1LL << 59;

constexpr long long LimitTime(long long time) { return std::clamp(time, -kTimeLimit, kTimeLimit); }

// Truncates toward zero. NaN gives 0.
inline long long TruncateTime(double time) {
  constexpr auto kLimit = static_cast<double>(kTimeLimit);
  return std::isnan(time) ? 0 : static_cast<long long>(std::clamp(time, -kLimit, kLimit));
}

// Converts a time from one time scale to another.
inline long long RescaleTime(long long time, long long from, long long to) {
  if (from == to) return time;
  return TruncateTime(static_cast<double>(time) / static_cast<double>(from) *
                      static_cast<double>(to));
}

// Converts an end, the first time after a range, rounding up: a unit that the range reaches only in
// part stays in it. It counts in whole numbers, so that a double's error cannot round an exact
// result up.
inline long long RescaleEndTime(long long time, long long from, long long to) {
  __extension__ using Wide = __int128;
  if (from == to || time <= 0 || from <= 0 || to <= 0) return RescaleTime(time, from, to);
  const Wide units = (static_cast<Wide>(time) * to + from - 1) / from;
  return static_cast<long long>(std::min<Wide>(units, kTimeLimit));
}

// The whole time units in `seconds`.
inline long long SecondsToTime(double seconds, long long timeScale) {
  return TruncateTime(seconds * static_cast<double>(timeScale));
}

// `count` x `multiplier` / `divisor`, truncated, without an overflow or a rounding on the way.
inline long long MultiplyDivide(long long count, long long multiplier, long long divisor) {
  __extension__ using Wide = __int128;
  if (divisor == 0) return 0;
  const Wide result = static_cast<Wide>(count) * multiplier / divisor;
  return static_cast<long long>(std::clamp<Wide>(result, -kTimeLimit, kTimeLimit));
}

inline long long SecondsToTime(const boost::rational<long long>& seconds, long long timeScale) {
  return MultiplyDivide(seconds.numerator(), timeScale, seconds.denominator());
}

// The frame that holds `time`: a source's own frame length counts, or else its stream's.
constexpr long long SourceFrameOfTime(long long time, long long samplesPerFrame,
                                      long long sampleSize) {
  return LimitTime(time) / (samplesPerFrame >= 1 ? samplesPerFrame : std::max(sampleSize, 1LL));
}

// Turns a run of fractional amounts into whole ones that add up to the same total.
class FractionCarry {
 public:
  long long TakeWhole(double amount) {
    const double total = amount + mFraction;
    const long long whole = TruncateTime(total);
    const double fraction = total - static_cast<double>(whole);
    mFraction = std::abs(fraction) < 1.0 ? fraction : 0.0;
    return whole;
  }

  // The part of a whole amount taken so far and not yet handed out.
  double GetFraction() const { return mFraction; }

 private:
  double mFraction = 0.0;
};

}  // namespace orvplayer
