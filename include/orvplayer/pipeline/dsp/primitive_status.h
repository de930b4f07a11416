// What the vector primitives and the processor queries report. Errors are negative.
#pragma once

namespace orvplayer {

inline constexpr int kPrimitiveDone = 0;
inline constexpr int kPrimitiveBadLength = -6;
inline constexpr int kPrimitiveNullPointer = -8;
inline constexpr int kPrimitiveOtherVendor = 20;
inline constexpr int kPrimitiveUnknownCpuType = 21;
inline constexpr int kPrimitiveFeaturesUnreadable = 36;

}  // namespace orvplayer
