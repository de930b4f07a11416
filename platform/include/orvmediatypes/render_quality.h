// How a host's audio renderer is asked for its buffers.
#pragma once

#include <cstdint>

namespace orvmediatypes {

enum RenderQuality : std::int32_t {
  // Each request names its time (RenderAudioAtTime). The library treats these four alike.
  kRenderQualityDraft = 0,
  kRenderQualityLow = 1,
  kRenderQualityMedium = 2,
  kRenderQualityHigh = 3,
  // Each request asks for the next buffer and names no time (RenderAudio).
  kRenderQualitySequential = 4,
};

}  // namespace orvmediatypes
