// A full-scale sine wave, the same on every channel. Each frame is complete when it is handed out.
// The phase is single-precision, so a long tone loses purity, and it runs forward from Start
// whatever the direction of play. Only the stream's worker loop calls it.
#pragma once

#include <cstdint>
#include <vector>

#include <orvplayer/export.h>
#include <orvplayer/pipeline/sources/prefetch_source.h>

namespace orvplayer {

class ORVPLAYER_API TonePrefetchSource : public AudioPrefetchSource {
 public:
  // Throws std::invalid_argument for an empty layout or a rate that is not positive or not below
  // 2^31.
  TonePrefetchSource(float frequency, float sampleRate, long long duration,
                     const orvmediatypes::AudioChannelLayout& layout);
  ~TonePrefetchSource() override;

  void Start(long long frame, long long step) override;
  void RecycleBuffer(AudioFrame* frame) override;
  long long GetNextFrame(AudioFrame** out) override;

 private:
  void Generate(float** channels);

  const float mFrequency;
  const float mSampleRate;
  const float mPhaseIncrement;       // Radians per sample.
  std::uint32_t mSampleCounter = 0;  // Wraps, and is read as a signed value.
  std::vector<AudioFrame> mToneFrames;
  unsigned long long mBlockBytes = 0;
};

}  // namespace orvplayer
