/*
 * Splits samples numbered from 1 into planar channels and checks where each one lands, for several
 * channel and frame counts, none included.
 */
#include <orvplayer/pipeline/dsp/deinterleave.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>

namespace orvplayer {
namespace {

TEST(DeinterleaveTest, EverySampleReachesItsChannelAndNothingBeyond) {
  for (const std::size_t numChannels : {1, 2, 3, 6}) {
    for (const std::size_t numFrames : {0, 1, 4, 7, 37}) {
      std::vector<float> interleaved(numChannels * numFrames);
      std::iota(interleaved.begin(), interleaved.end(), 1.0f);
      // One frame more than gets written, so that the loop can check that the row after the last
      // frame is still 0.
      const ScopedAudioBuffer planar(numFrames + 1, numChannels);
      Deinterleave(interleaved.data(), planar.GetBuffers(), numChannels, numFrames);
      for (std::size_t i = 0; i < interleaved.size() + numChannels; ++i) {
        // With 2 channels, sample 5 belongs to channel 1, frame 2.
        ASSERT_EQ(planar.GetBuffers()[i % numChannels][i / numChannels],
                  i < interleaved.size() ? interleaved[i] : 0)
            << numChannels << " channels of " << numFrames << ", sample " << i;
      }
    }
  }
}

}  // namespace
}  // namespace orvplayer
