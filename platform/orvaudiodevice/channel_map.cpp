/*
 * Keeps a layout and a claim on a device channel for each channel of a stream. A claim is a device
 * channel, kNoChannel for none, or a number below that for one that cannot exist. The setters and
 * finders work on these stored claims; GetDeviceChannels alone turns them into a routing, giving
 * unclaimed channels what is free. An index out of range is ignored on writing and reads as an
 * empty layout or kNoChannel.
 */
#include <orvaudiodevice/channel_map.h>

#include <algorithm>

namespace orvaudiodevice {

using orvmediatypes::AudioChannelLabel;
using orvmediatypes::AudioChannelLayout;

namespace {

// Prefers the channel's own number, then the lowest free one below it, never one above. If channel
// 0 claims 1 and channel 1 claims nothing, channel 1 finds 1 taken and gets 0.
long FindFreeDeviceChannel(const std::vector<long>& taken, long channel) {
  const auto isFree = [&](long candidate) { return std::ranges::count(taken, candidate) == 0; };
  if (isFree(channel)) return channel;
  for (long candidate = 0; candidate < channel; ++candidate) {
    if (isFree(candidate)) return candidate;
  }
  return ChannelMap::kNoChannel;
}

}  // namespace

ChannelMap ChannelMap::CreateDefaultChannelMap(long channels) {
  ChannelMap map;
  map.mChannels.assign(std::max(channels, 0L), Channel{{AudioChannelLabel::kNone}, kNoChannel});
  return map;
}

long ChannelMap::GetNumberOfChannels() const { return static_cast<long>(mChannels.size()); }

void ChannelMap::SetChannel(long channel, long deviceChannel) {
  if (Has(channel)) mChannels[channel].mDeviceChannel = deviceChannel;
}

void ChannelMap::SetChannelLayout(long channel, const AudioChannelLayout& layout) {
  if (Has(channel)) mChannels[channel].mLayout = layout;
}

AudioChannelLayout ChannelMap::GetChannelLayout(long channel) const {
  return Has(channel) ? mChannels[channel].mLayout : AudioChannelLayout();
}

void ChannelMap::AddChannel(const AudioChannelLayout& layout, long deviceChannel) {
  // A negative number names no output, but would read as "none claimed" and be given one.
  mChannels.push_back({layout, deviceChannel == kNoChannel ? kNoChannel - 1 : deviceChannel});
}

long ChannelMap::Find(long deviceChannel) const {
  // Unclaimed channels hold a negative number, which a search must not match.
  if (deviceChannel < 0) return kNoChannel;
  const auto found = std::ranges::find(mChannels, deviceChannel, &Channel::mDeviceChannel);
  return found == mChannels.end() ? kNoChannel : static_cast<long>(found - mChannels.begin());
}

long ChannelMap::GetDeviceChannelIndexForChannelLabel(AudioChannelLabel label) const {
  // A default map labels its channels kNone, so this label cannot tell them apart.
  if (label == AudioChannelLabel::kNone) return kNoChannel;
  const orvmediatypes::AudioChannelDescription wanted(label);
  for (const Channel& channel : mChannels) {
    if (std::ranges::count(channel.mLayout, wanted) > 0) return channel.mDeviceChannel;
  }
  return kNoChannel;
}

long ChannelMap::GetDeviceChannelIndexForChannelLabelIndex(long channel) const {
  return Has(channel) ? GetDeviceChannels()[channel] : kNoChannel;
}

std::vector<long> ChannelMap::GetDeviceChannels() const {
  std::vector<long> result(mChannels.size());
  std::ranges::transform(mChannels, result.begin(), &Channel::mDeviceChannel);
  for (long channel = 0; Has(channel); ++channel) {
    if (result[channel] == kNoChannel) result[channel] = FindFreeDeviceChannel(result, channel);
    // Only after the test above: an impossible claim raised to kNoChannel any earlier would pass
    // for an unclaimed channel and be given an output.
    result[channel] = std::max(result[channel], kNoChannel);
  }
  return result;
}

bool ChannelMap::Has(long channel) const { return channel >= 0 && channel < GetNumberOfChannels(); }

}  // namespace orvaudiodevice
