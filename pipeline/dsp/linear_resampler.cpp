#include <orvplayer/pipeline/dsp/linear_resampler.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvplayer {
namespace {

// One step this long uses up any input, so a longer one would give the same output.
constexpr double kMaxStep = 0x1p31;

bool IsUsableRatio(double ratio) { return ratio > 0.0 && std::isfinite(ratio); }

float Interpolate(double left, double right, double fraction) {
  return static_cast<float>(fraction * (right - left) + left);
}

// The state of one Process call. Its indices have 64 bits, so no call can overflow them.
//
// Step is the rule itself. The two Finish loops give the same bits faster: once the index has
// settled, it follows from the position alone, and the only work that one sample hands to the next
// is a single addition.
struct Pass {
  bool HasInput() const { return mIndex < mEndIndex; }
  double SampleAt(std::int64_t index) const { return mIn[index - mFirstIndex]; }

  // Returns whether the index has settled, which makes a Finish loop valid.
  bool Step(bool write) {
    const double sample = SampleAt(mIndex);
    if (write) *mOut++ = Interpolate(mLastSample, sample, mPosition - static_cast<double>(mIndex));
    mPosition += mRatio;
    const std::int64_t advance = static_cast<std::int64_t>(mPosition) - mIndex;
    if (advance <= 0) return false;
    mLastSample = sample;
    mIndex += advance;
    return mIndex > 0 && (advance == 1 || mRatio >= 1.0);
  }

  // No input sample is skipped, so the left end is always the one before the index.
  void FinishUpsampling() {
    for (; HasInput(); mIndex = static_cast<std::int64_t>(mPosition)) {
      const double fraction = mPosition - static_cast<double>(mIndex);
      *mOut++ = Interpolate(SampleAt(mIndex - 1), SampleAt(mIndex), fraction);
      mPosition += mRatio;
    }
    mLastSample = SampleAt(mIndex - 1);
  }

  // Every step advances, so the left end is always the right end of the step before.
  void FinishDownsampling() {
    for (; HasInput(); mIndex = static_cast<std::int64_t>(mPosition)) {
      const double sample = SampleAt(mIndex);
      *mOut++ = Interpolate(mLastSample, sample, mPosition - static_cast<double>(mIndex));
      mLastSample = sample;
      mPosition += mRatio;
    }
  }

  void Run(bool skipFirst) {
    bool settled = Step(!skipFirst);
    while (!settled && HasInput()) settled = Step(true);
    if (!HasInput()) return;
    mRatio < 1.0 ? FinishUpsampling() : FinishDownsampling();
  }

  const float* mIn;
  float* mOut;
  double mRatio;
  double mPosition;
  double mLastSample;
  std::int64_t mIndex;
  std::int64_t mFirstIndex;  // The index of mIn[0].
  std::int64_t mEndIndex;
};

}  // namespace

LinearResampler::LinearResampler(float inputRate, float outputRate)
    : mInputRate(inputRate), mOutputRate(outputRate), mRatio(GetRatio()) {}

void LinearResampler::Reset() {
  mPosition = 0.0;
  mIndex = 0;
  mLastSample = 0.0;
  mRatio = GetRatio();
}

int LinearResampler::GetRequiredInputLength(int outputCount) const {
  using Limits = std::numeric_limits<int>;
  if (!IsUsableRatio(GetRatio())) return 0;
  const double length = std::ceil(outputCount / GetRatio()) + 2;
  return static_cast<int>(std::clamp<double>(length, Limits::min(), Limits::max()));
}

int LinearResampler::Process(const float* in, float* out, int inputCount) {
  return Process(in, out, inputCount, &mLastSample, &mPosition, &mIndex);
}

int LinearResampler::Process(const float* in, float* out, int inputCount, double* lastSample,
                             double* position, int* index) {
  const bool positionInRange = std::abs(*position) <= kMaxStep;
  if (inputCount < 1 || !IsUsableRatio(mRatio) || !positionInRange) return 0;

  Pass pass{.mIn = in,
            .mOut = out,
            .mRatio = std::min(mRatio, kMaxStep),
            .mPosition = *position,
            .mLastSample = *lastSample,
            .mIndex = *index,
            .mFirstIndex = *index,
            .mEndIndex = std::int64_t{*index} + inputCount};
  pass.Run(mSkipFirst);

  const std::int64_t base = pass.mIndex >= kRebaseIndex ? pass.mIndex : 0;
  *lastSample = pass.mLastSample;
  *position = pass.mPosition - static_cast<double>(base);
  *index = static_cast<int>(pass.mIndex - base);
  return static_cast<int>(pass.mOut - out);
}

}  // namespace orvplayer
