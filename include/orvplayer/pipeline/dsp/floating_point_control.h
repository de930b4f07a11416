// The floating-point control and status registers. Each function acts on the calling thread only.
// Playback never changes these registers. The yes-or-no queries return 1 or 0.
#pragma once

#include <cstdint>

#include <orvplayer/export.h>

namespace orvplayer {

// The SSE control register, MXCSR.
inline constexpr std::uint32_t kSseControlDefault = 0x1F80;  // All masked, round to nearest.
inline constexpr std::uint32_t kSseRoundingMask = 0x6000;

ORVPLAYER_API std::uint32_t GetSseControl();
ORVPLAYER_API void SetSseControl(std::uint32_t control);
// These three return the register as it was. They load the default, replace the bits in `mask`,
// and replace the rounding bits.
ORVPLAYER_API std::uint32_t ResetSseControl();
ORVPLAYER_API std::uint32_t UpdateSseControl(std::uint32_t value, std::uint32_t mask);
ORVPLAYER_API std::uint32_t SetSseRounding(std::uint32_t rounding);
ORVPLAYER_API int HasDenormalsAreZero();

// The x87 control and status words.
ORVPLAYER_API std::uint16_t GetX87Control();
ORVPLAYER_API void SetX87Control(std::uint16_t control);
// Replaces the bits in `mask` and returns the word as it was.
ORVPLAYER_API std::uint16_t UpdateX87Control(std::uint16_t value, std::uint16_t mask);
// Unless the bits in `mask` equal `value` already, clears them and sets every bit of `value`.
ORVPLAYER_API void SetX87ControlIfDifferent(std::uint16_t value, std::uint16_t mask);
ORVPLAYER_API std::uint16_t GetX87Status();
// Returns the status word and clears its exception flags.
ORVPLAYER_API std::uint16_t TakeX87Status();

// The portable form of those words. An exception's bit is its mask in the control word and its
// flag in the status word.
inline constexpr std::uint32_t kFloatInexact = 0x01;
inline constexpr std::uint32_t kFloatUnderflow = 0x02;
inline constexpr std::uint32_t kFloatOverflow = 0x04;
inline constexpr std::uint32_t kFloatZeroDivide = 0x08;
inline constexpr std::uint32_t kFloatInvalid = 0x10;
inline constexpr std::uint32_t kFloatDenormal = 0x80000;
inline constexpr std::uint32_t kFloatRoundNearest = 0;
inline constexpr std::uint32_t kFloatRoundDown = 0x100;
inline constexpr std::uint32_t kFloatRoundUp = 0x200;
inline constexpr std::uint32_t kFloatRoundTowardZero = 0x300;
inline constexpr std::uint32_t kFloatRoundingMask = 0x300;
inline constexpr std::uint32_t kFloatPrecision64 = 0;
inline constexpr std::uint32_t kFloatPrecision53 = 0x10000;
inline constexpr std::uint32_t kFloatPrecision24 = 0x20000;
inline constexpr std::uint32_t kFloatPrecisionMask = 0x30000;
inline constexpr std::uint32_t kFloatInfinityControl = 0x40000;

// Replaces the bits in `mask` and returns the new control word, all in the portable form.
ORVPLAYER_API std::uint32_t UpdatePortableX87Control(std::uint32_t value, std::uint32_t mask);
// The exception flags in the portable form. The second also clears them.
ORVPLAYER_API std::uint32_t GetPortableX87Status();
ORVPLAYER_API std::uint32_t TakePortableX87Status();

// These look at the bits only, so they raise no exception flag.
ORVPLAYER_API int IsDoubleNan(double value);
ORVPLAYER_API int IsDoubleFinite(double value);

}  // namespace orvplayer
