// Operations on whole arrays for the audio path, each in four variants that give the same bits.
// Any thread may call them, the audio device's included: they neither wait nor allocate.
//
// Each returns kPrimitiveNullPointer for a null array, else kPrimitiveBadLength for a length
// below 1, else kPrimitiveDone.
#pragma once

#include <cstdint>

#include <orvplayer/export.h>
#include <orvplayer/pipeline/dsp/primitive_status.h>

namespace orvplayer {

// Turns the array back to front.
ORVPLAYER_API int ReverseSamples(float* data, int length);
// Multiplies by k. A k of 1 touches nothing; a k of 0 gives +0.0 whatever the array held.
ORVPLAYER_API int ScaleSamples(float k, float* data, int length);
// Fills with +0.0.
ORVPLAYER_API int ZeroSamples(float* data, int length);

// Turns an array of integers back to front.
ORVPLAYER_API int ReverseElements(std::uint8_t* data, int length);
ORVPLAYER_API int ReverseElements(std::uint16_t* data, int length);
// Copies back to front into a second array, which must not overlap the first.
ORVPLAYER_API int CopyReversed(const std::uint8_t* from, std::uint8_t* to, int length);
ORVPLAYER_API int CopyReversed(const std::uint16_t* from, std::uint16_t* to, int length);
ORVPLAYER_API int CopyReversed(const std::uint32_t* from, std::uint32_t* to, int length);

// The variant in use throughout the process: 0 plain code, 1 SSE3, 2 SSSE3, 3 SSE4.1. It is 0
// until the host calls one of the two selectors, which are not for the audio device's thread.
ORVPLAYER_API int CpuDispatchLevel();
// Chooses the highest level that the processor has. Reports kPrimitiveOtherVendor, with the level
// chosen all the same, when the processor is not Intel's.
ORVPLAYER_API int SelectCpuDispatchLevel();
// Chooses the level for a processor-type code, without asking the processor:
//   -1, 0, 96: level 0    32: level 1    33, 34, 36, 67: level 2    35, 37, 38, 68, 69: level 3
// Any other code leaves the level and reports kPrimitiveUnknownCpuType.
ORVPLAYER_API int SelectCpuDispatchLevelForType(int type);

}  // namespace orvplayer
