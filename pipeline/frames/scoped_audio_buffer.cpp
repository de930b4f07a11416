/*
 * Owns one sample array per channel, plus a table of pointers to them for code that takes float**.
 * Construction with sizes, copying and Reset all go through Adopt, which keeps table and arrays in
 * step.
 */
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>

#include <utility>

namespace orvplayer {

ScopedAudioBuffer::ScopedAudioBuffer() = default;

ScopedAudioBuffer::ScopedAudioBuffer(unsigned long long frames, unsigned long long channels) {
  Reset(frames, channels);
}

ScopedAudioBuffer::ScopedAudioBuffer(const ScopedAudioBuffer& other) { *this = other; }

ScopedAudioBuffer& ScopedAudioBuffer::operator=(const ScopedAudioBuffer& other) {
  if (this != &other) Adopt(other.mFrames, other.mNumChannels, other.mArrays);
  return *this;
}

ScopedAudioBuffer::~ScopedAudioBuffer() = default;

void ScopedAudioBuffer::Reset(unsigned long long frames, unsigned long long channels) {
  // With zero frames there are no arrays and no table, though the channel count is still recorded.
  std::vector<Channel> arrays(frames == 0 ? 0 : channels);
  for (Channel& array : arrays) array.resize(frames);
  Adopt(frames, channels, std::move(arrays));
}

void ScopedAudioBuffer::Adopt(unsigned long long frames, unsigned long long channels,
                              std::vector<Channel> arrays) {
  // Built anew because a copied table would point into the other buffer's arrays. Allocating first
  // leaves the old contents intact if it throws.
  mBuffers = frames == 0 ? nullptr : std::make_unique<float*[]>(arrays.size());
  mArrays = std::move(arrays);
  for (std::size_t channel = 0; channel < mArrays.size(); ++channel)
    mBuffers[channel] = mArrays[channel].data();
  mFrames = frames;
  mNumChannels = channels;
}

}  // namespace orvplayer
