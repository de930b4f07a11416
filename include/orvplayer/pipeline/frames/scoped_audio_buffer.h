// Owns planar audio: one array of floats a channel, zero-filled and aligned to a cache line.
// It has no lock; whoever uses it from several threads keeps them apart.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/align/aligned_allocator.hpp>

#include <orvplayer/export.h>

namespace orvplayer {

class ORVPLAYER_API ScopedAudioBuffer {
 public:
  static constexpr std::size_t kAlignmentBytes = 64;

  ScopedAudioBuffer();
  ScopedAudioBuffer(unsigned long long frames, unsigned long long channels);
  // A copy has arrays of its own with the same samples.
  ScopedAudioBuffer(const ScopedAudioBuffer& other);
  ScopedAudioBuffer& operator=(const ScopedAudioBuffer& other);
  virtual ~ScopedAudioBuffer();

  // Replaces the arrays by zero-filled ones, even when the size stays the same.
  void Reset(unsigned long long frames, unsigned long long channels);

  // The table of channel pointers; null when there are no frames.
  float** GetBuffers() const { return mBuffers.get(); }
  unsigned long long GetNumChannels() const { return mNumChannels; }
  unsigned long long GetNumFrames() const { return mFrames; }

 private:
  using Channel = std::vector<float, boost::alignment::aligned_allocator<float, kAlignmentBytes>>;

  void Adopt(unsigned long long frames, unsigned long long channels, std::vector<Channel> arrays);

  unsigned long long mFrames = 0;
  unsigned long long mNumChannels = 0;
  std::unique_ptr<float*[]> mBuffers;
  std::vector<Channel> mArrays;
};

}  // namespace orvplayer
