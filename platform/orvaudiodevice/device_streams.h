// The two kinds of stream. Each has the client's side, which AudioDeviceStream describes, and the
// device's side, whose threads are named below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <orvaudiodevice/audio_device_stream.h>
#include <orvaudiodevice/channel_map.h>

namespace orvaudiodevice {

// A stream that moves nothing, and knows where its channels belong.
class RoutedStream : public AudioDeviceStream {
 public:
  RoutedStream(const ChannelMap& map, long deviceChannels, float sampleRate);

  long GetNumberOfChannels() const override { return static_cast<long>(mRoutes.size()); }
  long GetBufferSize() const override { return mBufferSize; }
  void Write(float** /*buffers*/, long /*channels*/, long /*samples*/) override {}
  long Read(float** /*buffers*/, long /*channels*/, long /*samples*/) override { return 0; }
  long GetNumberOfAvailableSamples() const override { return 0; }

  float GetSampleRate() const { return mSampleRate; }
  // How many of the device's channels have to be open for this stream.
  long GetDeviceChannelsInUse() const { return mDeviceChannelsInUse; }
  void SetBufferSize(long samples) { mBufferSize = samples; }

 protected:
  // Set once. The device channel of each channel, or ChannelMap::kNoChannel.
  const std::vector<long> mRoutes;

 private:
  // Set once.
  const long mDeviceChannelsInUse;
  const float mSampleRate;

  // Atomic.
  std::atomic<long> mBufferSize{0};
};

class OutputStream final : public RoutedStream {
 public:
  OutputStream(const ChannelMap& map, long deviceChannels, float sampleRate);

  void Write(float** buffers, long channels, long samples) override;

  // For the I/O thread. Between the two, Write goes straight into `deviceChannels`.
  void BeginBlock(float* const* deviceChannels, long samples);
  void EndBlock();

 private:
  // Set once. Open device channels that no channel of the stream goes to.
  std::vector<long> mSilentChannels;

  // Owned by the I/O thread.
  float* const* mBlock = nullptr;
  long mBlockSize = 0;
  long mWritten = 0;
};

// A ring in which new input pushes out the oldest. Whoever takes samples off it, be that the
// reader, the device or Reset, does so by advancing mOldest; the reader copies first, and starts
// again if somebody else has been quicker.
class InputStream final : public RoutedStream {
 public:
  using RoutedStream::RoutedStream;

  long Read(float** buffers, long channels, long samples) override;
  long GetNumberOfAvailableSamples() const override;

  // For the thread that controls the device, before the first Deliver. Mere playback never pays
  // for the ring.
  void Allocate();
  // For the device's input thread. `samples` interleaves the device channels in use.
  void Deliver(const float* samples, long frames);
  // For any thread.
  void Reset();

 private:
  void DropBefore(std::uint64_t position);
  void CopyOut(long channel, std::uint64_t position, long frames, float* target) const;

  // Set once, before mNewest first moves. Each channel has mCapacity samples in a row.
  std::vector<std::atomic<float>> mSamples;
  std::size_t mCapacity = 0;

  // Atomic. Frames since the stream was created.
  std::atomic<std::uint64_t> mOldest{0};
  std::atomic<std::uint64_t> mNewest{0};
};

}  // namespace orvaudiodevice
