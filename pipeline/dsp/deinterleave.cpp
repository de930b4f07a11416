/*
 * Splits interleaved float samples into one array per channel. Mono is copied, and other layouts
 * go through a vector loop that takes four frames at a time and reports how many it did, after
 * which a plain loop in Deinterleave finishes the last zero to three. Loads and stores are
 * unaligned, so the buffers need no special alignment.
 */
#include <orvplayer/pipeline/dsp/deinterleave.h>

#include <xmmintrin.h>

#include <algorithm>

namespace orvplayer {
namespace {

constexpr std::size_t kLanes = 4;

// Each of these two takes the frames that fill whole vectors and returns how many that was.
std::size_t DeinterleaveStereo(const float* interleaved, float* left, float* right,
                               std::size_t numFrames) {
  std::size_t frame = 0;
  // Adding on the left avoids numFrames - kLanes, which would wrap below four frames. Ten frames
  // give two rounds and a result of 8.
  for (; frame + kLanes <= numFrames; frame += kLanes) {
    const __m128 first = _mm_loadu_ps(interleaved + 2 * frame);
    const __m128 second = _mm_loadu_ps(interleaved + 2 * frame + kLanes);
    // From L0 R0 L1 R1 and L2 R2 L3 R3, the even lanes make the left vector and the odd ones the
    // right.
    _mm_storeu_ps(left + frame, _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + frame, _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  return frame;
}

std::size_t GatherChannel(const float* samples, std::size_t stride, float* channel,
                          std::size_t numFrames) {
  std::size_t frame = 0;
  for (; frame + kLanes <= numFrames; frame += kLanes) {
    const float* from = samples + frame * stride;
    _mm_storeu_ps(channel + frame,
                  _mm_setr_ps(from[0], from[stride], from[2 * stride], from[3 * stride]));
  }
  return frame;
}

}  // namespace

void Deinterleave(const float* interleaved, float* const* channels, std::size_t numChannels,
                  std::size_t numFrames) {
  if (numFrames == 0) return;
  std::size_t done = numFrames;
  if (numChannels == 1) {
    std::copy_n(interleaved, numFrames, channels[0]);
  } else if (numChannels == 2) {
    done = DeinterleaveStereo(interleaved, channels[0], channels[1], numFrames);
  } else {
    // The count depends on numFrames alone, so the last channel's result holds for all of them.
    for (std::size_t channel = 0; channel < numChannels; ++channel)
      done = GatherChannel(interleaved + channel, numChannels, channels[channel], numFrames);
  }
  for (std::size_t frame = done; frame < numFrames; ++frame) {
    for (std::size_t channel = 0; channel < numChannels; ++channel)
      channels[channel][frame] = interleaved[frame * numChannels + channel];
  }
}

}  // namespace orvplayer
