/*
 * Reads the steady clock as ticks and measures the distance between two readings.
 */
#include <orvcore/high_precision_time.h>

#include <algorithm>
#include <chrono>

namespace orvcore::utility {

// A tick is a nanosecond.
std::uint64_t HighPrecisionTime::GetTickCount() {
  const std::chrono::nanoseconds now = std::chrono::steady_clock::now().time_since_epoch();
  // A reading of 0 becomes 1, so 0 is never returned.
  return std::max<std::uint64_t>(now.count(), 1);
}

std::int64_t HighPrecisionTime::ConvertToNanos(std::uint64_t ticks) {
  return static_cast<std::int64_t>(ticks);
}

std::int64_t HighPrecisionTime::AbsoluteHostDeltaToNanos(std::uint64_t first,
                                                         std::uint64_t second) {
  // Unsigned subtraction the wrong way round would wrap; 5 and 8 give 3 in either order.
  return ConvertToNanos(std::max(first, second) - std::min(first, second));
}

}  // namespace orvcore::utility
