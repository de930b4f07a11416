// Turns interleaved audio into planar audio. Any thread; it neither waits nor allocates.
#pragma once

#include <cstddef>

#include <orvplayer/export.h>

namespace orvplayer {

// Copies sample c of frame f to channels[c][f]. The arrays must not overlap.
ORVPLAYER_API void Deinterleave(const float* interleaved, float* const* channels,
                                std::size_t numChannels, std::size_t numFrames);

}  // namespace orvplayer
