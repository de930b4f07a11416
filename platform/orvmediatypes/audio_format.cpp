/*
 * Builds audio formats from a channel layout and a sample rate. A bare channel count is first
 * turned into a layout, and both ways end in CreateAudioFormat.
 */
#include <orvmediatypes/audio_format.h>

namespace orvmediatypes {

using enum AudioChannelLabel;

AudioChannelLayout CreateMonoChannelLayout() { return {kMono}; }

AudioChannelLayout CreateStereoChannelLayout() { return {kLeft, kRight}; }

AudioChannelLayout CreateDefaultChannelLayout(std::size_t channels) {
  switch (channels) {
    case 1:
      return CreateMonoChannelLayout();
    case 2:
      return CreateStereoChannelLayout();
    case 6:
      // The order matters, since an entry's place is its channel's index: the center is channel 2,
      // low frequency channel 3.
      return {kLeft, kRight, kCenter, kLowFrequency, kLeftSurround, kRightSurround};
    default:
      // Other counts, 0 among them, get no labels chosen here.
      return AudioChannelLayout(channels);
  }
}

AudioFormat AudioFormat::CreateDefaultAudioFormat(unsigned long channels,
                                                  unsigned long sampleRate) {
  return CreateAudioFormat(CreateDefaultChannelLayout(channels), sampleRate);
}

AudioFormat AudioFormat::CreateAudioFormat(const AudioChannelLayout& layout,
                                           unsigned long sampleRate) {
  AudioFormat format;
  format.SetChannelLayout(layout);
  format.SetSampleRate(static_cast<long>(sampleRate));
  return format;
}

}  // namespace orvmediatypes
