// De-interleaving one rendered stereo buffer, against a plain copy of it.
#include <cstring>

#include <orvplayer/pipeline/dsp/deinterleave.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>

#include "bench/ratio.h"

int main() {
  constexpr std::size_t kFrames = 32768;
  constexpr double kTargetRatio = 3;
  const orvplayer::ScopedAudioBuffer source(2 * kFrames, 1);
  const orvplayer::ScopedAudioBuffer copy(2 * kFrames, 1);
  const orvplayer::ScopedAudioBuffer planar(kFrames, 2);
  const float* interleaved = source.GetBuffers()[0];

  const auto timing = orvbench::TimeAgainstFloor(
      [&] { orvplayer::Deinterleave(interleaved, planar.GetBuffers(), 2, kFrames); },
      [&] { std::memcpy(copy.GetBuffers()[0], interleaved, 2 * kFrames * sizeof(float)); }, 20);
  return orvbench::PrintRatio("de-interleave, stereo, 32768", timing, kTargetRatio) ? 0 : 1;
}
