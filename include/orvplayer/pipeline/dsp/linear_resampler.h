// Converts one channel from one sample rate to another by linear interpolation, each output between
// the two input samples around its position. Either the phase and the last input sample carry over
// from call to call, so that consecutive blocks join up, or the caller places each block itself.
//
// One thread uses an instance, normally the audio device's; nothing here waits or allocates.
#pragma once

#include <cstdint>

#include <orvplayer/export.h>

namespace orvplayer {

class ORVPLAYER_API LinearResampler {
 public:
  LinearResampler() = default;
  LinearResampler(float inputRate, float outputRate);

  // A new rate takes effect at the next Reset.
  void SetInputRate(float rate) { mInputRate = rate; }
  void SetOutputRate(float rate) { mOutputRate = rate; }
  float GetInputRate() const { return mInputRate; }
  float GetOutputRate() const { return mOutputRate; }
  // Input samples for each output sample, from the rates as they are now.
  double GetRatio() const { return static_cast<double>(mInputRate) / mOutputRate; }

  // While set, the first step of every Process call writes no sample.
  void SetSkipFirst(bool skip) { mSkipFirst = skip; }
  bool GetSkipFirst() const { return mSkipFirst; }

  // Adopts the rates and starts again from position 0 and silence.
  void Reset();
  // Sets the left end of the next interpolation.
  void SetLastSample(double sample) { mLastSample = sample; }

  // The input samples needed beyond ceil(count x ratio) for `count` output samples.
  int GetLookAhead() const { return 1; }
  // ceil(outputCount / ratio) + 2, or 0 when the rates give no usable ratio.
  int GetRequiredInputLength(int outputCount) const;

  // Uses up the input and returns the number of samples written, for which `out` needs room:
  // ceil(inputCount / ratio) + 1 at most. Writes nothing unless the ratio is positive and finite.
  int Process(const float* in, float* out, int inputCount);
  // The same, with the state held by the caller. A large index is moved back to 0, and the position
  // with it, so that it never overflows.
  int Process(const float* in, float* out, int inputCount, double* lastSample, double* position,
              int* index);
  // Writes `count` samples, the first at `phase` input samples after in[0] and each next one the
  // ratio further on, and returns how many it wrote: fewer where the input runs out. Needs a phase
  // from 0 on, within the input; carries nothing over and ignores SetSkipFirst.
  int Process(const float* in, int inputCount, double phase, float* out, int count) const;

 private:
  bool mSkipFirst = true;
  float mInputRate = 0.0f;
  float mOutputRate = 0.0f;
  double mPosition = 0.0;  // In input samples.
  double mRatio = 0.0;
  std::int32_t mIndex = 0;  // The whole part of mPosition.
  double mLastSample = 0.0;
};

}  // namespace orvplayer
