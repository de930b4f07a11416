// The monotonic clock. Only differences of ticks have a meaning. Safe on any thread, the device
// thread included.
#pragma once

#include <cstdint>

#include <orvcore/export.h>

namespace orvcore::utility {

class ORVPLATFORM_API HighPrecisionTime {
 public:
  // Never 0, so that 0 can stand for "not yet".
  static std::uint64_t GetTickCount();

  static std::int64_t ConvertToNanos(std::uint64_t ticks);

  // The time between two ticks, given in either order.
  static std::int64_t AbsoluteHostDeltaToNanos(std::uint64_t first, std::uint64_t second);
};

}  // namespace orvcore::utility
