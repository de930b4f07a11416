/*
 * Hands out audio and video buffers from a byte recycler, and AudioFrame objects from a pool of
 * their own. An audio frame is put together from both sources and taken apart again when recycled,
 * so pooled frames hold no buffer. Blocks go back with the actual size reported at allocation,
 * which may exceed the size requested.
 */
#include <orvplayer/pipeline/frames/memory_recycler.h>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include <boost/thread/mutex.hpp>

#include <orvcore/immortal.h>
#include <orvcore/memory_recycler.h>

namespace orvplayer::MemoryRecycler {
namespace {

using ByteRecycler = orvcore::utility::MemoryRecycler;

class FramePool {
 public:
  std::unique_ptr<AudioFrame> Take() {
    const std::lock_guard lock(mMutex);
    if (mFrames.empty()) return std::make_unique<AudioFrame>();
    auto frame = std::move(mFrames.front());
    mFrames.pop_front();
    return frame;
  }

  void Add(std::unique_ptr<AudioFrame> frame) {
    const std::lock_guard lock(mMutex);
    mFrames.push_back(std::move(frame));
  }

  void Clear() {
    const std::lock_guard lock(mMutex);
    mFrames.clear();
  }

 private:
  boost::mutex mMutex;
  std::deque<std::unique_ptr<AudioFrame>> mFrames;
};

FramePool& GetFramePool() {
  static orvcore::Immortal<FramePool> pool;
  return *pool;
}

// A block that is too small goes back to the recycler before the throw, so it does not leak.
void* AllocateAtLeast(unsigned long long bytes, unsigned long long& actual) {
  std::size_t size = 0;
  void* const block = ByteRecycler::Allocate(bytes, size);
  actual = size;
  if (size < bytes) {
    ByteRecycler::Recycle(block, size);
    throw std::bad_alloc();
  }
  return block;
}

// A size that wrapped round would give a block too small for its own table.
unsigned long long GetAudioBlockBytes(long channels, unsigned long long frames) {
  constexpr auto kMaxBytes = std::numeric_limits<unsigned long long>::max();
  // Must come before the division by count below.
  if (channels == 0) return 0;
  if (channels < 0) throw std::bad_array_new_length();
  const auto count = static_cast<unsigned long long>(channels);
  // Keeps the next line from wrapping: the 2 makes room for the 8 bytes of a 64-bit pointer. For 2
  // channels of 1024 frames, a channel takes 8 + 4096 = 4104 bytes and the block 8208.
  if (frames >= kMaxBytes / sizeof(float) - 2) throw std::bad_array_new_length();
  const unsigned long long bytesPerChannel = sizeof(float*) + frames * sizeof(float);
  if (bytesPerChannel > kMaxBytes / count) throw std::bad_array_new_length();
  return bytesPerChannel * count;
}

}  // namespace

// One block holds the table of channel pointers and then the samples, channel after channel. With
// 2 channels of 1024 frames and 8-byte pointers, the samples start at bytes 16 and 4112. They are
// not cleared here.
float** GetMultiChannelAudioBuffer(long channels, unsigned long long frames,
                                   unsigned long long& bytes) {
  auto** const table =
      static_cast<float**>(AllocateAtLeast(GetAudioBlockBytes(channels, frames), bytes));
  auto* samples = reinterpret_cast<float*>(table + channels);
  for (long channel = 0; channel < channels; ++channel, samples += frames) table[channel] = samples;
  return table;
}

void RecycleMultiChannelAudioBuffer(float** buffer, long, unsigned long long bytes) {
  ByteRecycler::Recycle(static_cast<void*>(buffer), bytes);
}

char* GetVideoFrameBuffer(unsigned long long bytes, unsigned long long& actual) {
  return static_cast<char*>(AllocateAtLeast(bytes, actual));
}

void RecycleVideoFrameBuffer(char* buffer, unsigned long long bytes) {
  ByteRecycler::Recycle(buffer, bytes);
}

AudioFrame* GetAudioFrame(long channels, unsigned long long frames) {
  auto frame = GetFramePool().Take();
  frame->Reset();
  frame->mNumChannels = channels;
  // If this throws, the unique_ptr still owns the frame and deletes it.
  frame->mBuffers = GetMultiChannelAudioBuffer(channels, frames, frame->mBufferBytes);
  return frame.release();
}

void RecycleAudioFrame(AudioFrame* frame) {
  if (!frame) return;
  // Must precede Reset, which clears the pointer and the size.
  ByteRecycler::Recycle(static_cast<void*>(frame->mBuffers), frame->mBufferBytes);
  frame->Reset();
  GetFramePool().Add(std::unique_ptr<AudioFrame>(frame));
}

void PurgeAudioFrames() { GetFramePool().Clear(); }

void PurgeBytes(unsigned long long bytes) {
  ByteRecycler::PurgeBytes(bytes);
  // Zero also empties the frame pool; other amounts leave it alone.
  if (bytes == 0) PurgeAudioFrames();
}

}  // namespace orvplayer::MemoryRecycler
