// Says which device channel each channel of a stream goes to or comes from. A plain value.
#pragma once

#include <vector>

#include <orvcore/export.h>
#include <orvmediatypes/audio_format.h>

namespace orvaudiodevice {

class ORVPLATFORM_API ChannelMap {
 public:
  static constexpr long kNoChannel = -1;

  // Unlabelled channels, none of which claims a device channel yet.
  static ChannelMap CreateDefaultChannelMap(long channels);

  long GetNumberOfChannels() const;

  // A channel that the map does not have is ignored, and has an empty layout.
  void SetChannel(long channel, long deviceChannel);
  void SetChannelLayout(long channel, const orvmediatypes::AudioChannelLayout& layout);
  orvmediatypes::AudioChannelLayout GetChannelLayout(long channel) const;
  void AddChannel(const orvmediatypes::AudioChannelLayout& layout, long deviceChannel);

  // The channel that has claimed `deviceChannel`, or kNoChannel.
  long Find(long deviceChannel) const;

  // The device channel with that label, or at that position; kNoChannel when there is none.
  long GetDeviceChannelIndexForChannelLabel(orvmediatypes::AudioChannelLabel label) const;
  long GetDeviceChannelIndexForChannelLabelIndex(long channel) const;

  // The device channel of every channel. One that has claimed none gets the device channel of its
  // own number or, when that is taken, the first free one below it, or else kNoChannel.
  std::vector<long> GetDeviceChannels() const;

 private:
  struct Channel {
    orvmediatypes::AudioChannelLayout mLayout;
    long mDeviceChannel = kNoChannel;
  };

  bool Has(long channel) const;

  std::vector<Channel> mChannels;
};

}  // namespace orvaudiodevice
