// Channel layouts and the format of a run of audio. Value types; copying one allocates, so the
// device thread only reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <orvcore/export.h>

namespace orvmediatypes {

enum class AudioChannelLabel : std::uint32_t {
  kNone = 0,
  kMono,
  kLeft,
  kRight,
  kCenter,
  kLowFrequency,
  kLeftSurround,
  kRightSurround,
};

class AudioChannelDescription {
 public:
  constexpr AudioChannelDescription() = default;
  // Implicit, so that a layout can be written as a list of labels.
  constexpr AudioChannelDescription(AudioChannelLabel label) : mLabel(label) {}

  constexpr AudioChannelLabel GetChannelLabel() const { return mLabel; }

  friend bool operator==(const AudioChannelDescription&, const AudioChannelDescription&) = default;

 private:
  AudioChannelLabel mLabel = AudioChannelLabel::kNone;
};
static_assert(sizeof(AudioChannelDescription) == 4);

using AudioChannelLayout = std::vector<AudioChannelDescription>;

ORVPLATFORM_API AudioChannelLayout CreateMonoChannelLayout();
ORVPLATFORM_API AudioChannelLayout CreateStereoChannelLayout();
// Mono for one channel, stereo for two, 5.1 for six, and otherwise unlabelled.
ORVPLATFORM_API AudioChannelLayout CreateDefaultChannelLayout(std::size_t channels);

inline constexpr int kSampleTypeFloat32 = 40;

class ORVPLATFORM_API AudioFormat {
 public:
  // Float samples, with no channels and a rate of 0.
  AudioFormat() = default;

  static AudioFormat CreateDefaultAudioFormat(unsigned long channels, unsigned long sampleRate);
  static AudioFormat CreateAudioFormat(const AudioChannelLayout& layout, unsigned long sampleRate);

  long GetSampleRate() const { return mSampleRate; }
  void SetSampleRate(long sampleRate) { mSampleRate = sampleRate; }

  int GetSampleType() const { return mSampleType; }
  void SetSampleType(int sampleType) { mSampleType = sampleType; }

  const AudioChannelLayout& GetChannelLayout() const { return mChannelLayout; }
  void SetChannelLayout(const AudioChannelLayout& layout) { mChannelLayout = layout; }
  std::uint64_t GetChannelCount() const { return mChannelLayout.size(); }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

 private:
  long mSampleRate = 0;
  int mSampleType = kSampleTypeFloat32;
  AudioChannelLayout mChannelLayout;
};

}  // namespace orvmediatypes
