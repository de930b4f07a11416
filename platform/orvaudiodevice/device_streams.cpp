/*
 * Moves sound between a client's buffers, one per channel, and the device's channels, along routes
 * worked out once from the channel map. Output goes straight into the device's block between
 * BeginBlock and EndBlock. Input passes through a ring: Deliver stores frames and then moves
 * mNewest, while Read copies frames and then claims them by moving mOldest. Both positions only
 * grow, and are reduced modulo the capacity to index the ring.
 */
#include "device_streams.h"

#include <algorithm>
#include <cstring>

namespace orvaudiodevice {
namespace {

constexpr float kInputRingSeconds = 2.0f;

std::vector<long> GetRoutes(const ChannelMap& map, long deviceChannels) {
  std::vector<long> routes = map.GetDeviceChannels();
  // A route past the device's last channel counts as none: on a stereo device, route 2 becomes
  // kNoChannel.
  std::ranges::replace_if(
      routes, [&](long route) { return route >= deviceChannels; }, ChannelMap::kNoChannel);
  return routes;
}

// A device cannot be opened with no channels at all.
long CountChannelsInUse(const std::vector<long>& routes, long deviceChannels) {
  // Channels are opened from 0 up to the highest route, so routes 0 and 3 on an eight-channel
  // device open four.
  const long highest = routes.empty() ? 0 : std::max(std::ranges::max(routes), 0L);
  return std::min(highest + 1, deviceChannels);
}

}  // namespace

RoutedStream::RoutedStream(const ChannelMap& map, long deviceChannels, float sampleRate)
    : mRoutes(GetRoutes(map, deviceChannels)),
      mDeviceChannelsInUse(CountChannelsInUse(mRoutes, deviceChannels)),
      mSampleRate(sampleRate) {}

OutputStream::OutputStream(const ChannelMap& map, long deviceChannels, float sampleRate)
    : RoutedStream(map, deviceChannels, sampleRate) {
  // With routes 0 and 3, channels 1 and 2 are open but never written, so EndBlock has to clear
  // them.
  for (long channel = 0; channel < GetDeviceChannelsInUse(); ++channel) {
    if (std::ranges::count(mRoutes, channel) == 0) mSilentChannels.push_back(channel);
  }
}

void OutputStream::Write(float** buffers, long channels, long samples) {
  // Successive writes fill the block in turn, and the excess is dropped: with 400 of 512 frames
  // written, a write of 200 moves 112.
  const long count = std::min(samples, mBlockSize - mWritten);
  if (count <= 0) return;
  for (long channel = 0; channel < GetNumberOfChannels(); ++channel) {
    if (mRoutes[channel] == ChannelMap::kNoChannel) continue;
    float* const target = mBlock[mRoutes[channel]] + mWritten;
    if (channel < channels)
      std::memcpy(target, buffers[channel], count * sizeof(float));
    else
      std::fill_n(target, count, 0.0f);
  }
  mWritten += count;
}

void OutputStream::BeginBlock(float* const* deviceChannels, long samples) {
  mBlock = deviceChannels;
  mBlockSize = samples;
  mWritten = 0;
}

void OutputStream::EndBlock() {
  // A write of no channels is silence, and leaves no room for a write outside the callback.
  Write(nullptr, 0, mBlockSize);
  for (const long channel : mSilentChannels) std::fill_n(mBlock[channel], mBlockSize, 0.0f);
}

void InputStream::Allocate() {
  if (mCapacity > 0) return;
  mCapacity = static_cast<std::size_t>(kInputRingSeconds * GetSampleRate());
  mSamples = std::vector<std::atomic<float>>(mCapacity * mRoutes.size());
}

void InputStream::Deliver(const float* samples, long frames) {
  const std::uint64_t first = mNewest;
  const std::uint64_t end = first + frames;
  // The oldest frames are given up before their slots are overwritten, so that a reader still
  // copying them fails its exchange and starts again. With a capacity of 96000, an end of 96480
  // drops the first 480.
  if (end > mCapacity) DropBefore(end - mCapacity);

  const long stride = GetDeviceChannelsInUse();
  for (std::size_t channel = 0; channel < mRoutes.size(); ++channel) {
    // The slots of an unrouted channel keep their initial zeros, so it reads as silence.
    if (mRoutes[channel] == ChannelMap::kNoChannel) continue;
    std::size_t index = first % mCapacity;
    for (long frame = 0; frame < frames; ++frame) {
      mSamples[channel * mCapacity + index].store(samples[frame * stride + mRoutes[channel]],
                                                  std::memory_order_relaxed);
      if (++index == mCapacity) index = 0;
    }
  }
  // Moved last, so that a reader never counts frames that are not stored yet.
  mNewest = end;
}

long InputStream::Read(float** buffers, long channels, long samples) {
  for (;;) {
    std::uint64_t oldest = mOldest;
    const auto waiting = static_cast<std::int64_t>(mNewest - oldest);
    const auto count = static_cast<long>(std::min<std::int64_t>(samples, waiting));
    if (count <= 0) return 0;
    for (long channel = 0; channel < channels; ++channel)
      CopyOut(channel, oldest, count, buffers[channel]);
    // On failure the frames may have been overwritten or taken, so the count and the copy are both
    // done afresh.
    if (mOldest.compare_exchange_strong(oldest, oldest + count)) return count;
  }
}

long InputStream::GetNumberOfAvailableSamples() const {
  // mOldest may pass this value before it is loaded; the minimum then gives 0 instead of a wrapped
  // difference.
  const std::uint64_t newest = mNewest;
  return static_cast<long>(newest - std::min(newest, mOldest.load()));
}

void InputStream::Reset() { DropBefore(mNewest); }

void InputStream::DropBefore(std::uint64_t position) {
  std::uint64_t oldest = mOldest;
  // A failed exchange reloads `oldest`, and the loop ends once it has reached the position, so
  // mOldest never moves back.
  while (oldest < position && !mOldest.compare_exchange_weak(oldest, position)) {
  }
}

void InputStream::CopyOut(long channel, std::uint64_t position, long frames, float* target) const {
  if (channel >= GetNumberOfChannels()) {
    std::fill_n(target, frames, 0.0f);
    return;
  }
  std::size_t index = position % mCapacity;
  for (long frame = 0; frame < frames; ++frame) {
    target[frame] = mSamples[channel * mCapacity + index].load(std::memory_order_relaxed);
    if (++index == mCapacity) index = 0;
  }
}

}  // namespace orvaudiodevice
