#include <orvplayer/pipeline/dsp/linear_resampler.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvplayer {
namespace {

// One step this long uses up any input, so a longer one would give the same output.
constexpr double kMaxStep = 0x1p31;
// From here the index starts again at 0, far from the end of its 32 bits. The phase stays.
constexpr std::int64_t kRebaseIndex = 1 << 24;
// A vector holds its indices in 32 bits.
constexpr std::int64_t kMaxPairIndex = std::numeric_limits<std::int32_t>::max();

bool IsUsableRatio(double ratio) { return ratio > 0.0 && std::isfinite(ratio); }

template <class Value>
Value Interpolate(Value left, Value right, Value fraction) {
  return fraction * (right - left) + left;
}

// The state of one Process call. Its indices have 64 bits, so no call can overflow them. Each
// output lies between the input sample just before its index and the one at it.
//
// Step is the rule itself, and StepInPairs gives the same bits faster: once the index has settled,
// it follows from the position alone, and the only work that one sample hands to the next is a
// single addition.
struct Pass {
  bool HasInput() const { return mIndex < mEndIndex && mOutputsLeft > 0; }
  double SampleAt(std::int64_t index) const { return mIn[index - mFirstIndex]; }
  // A long step may leave the index beyond the input; the sample before it is then the last one.
  double SampleBefore(std::int64_t index) const { return SampleAt(std::min(index, mEndIndex) - 1); }

  // Returns whether the index has settled, which StepInPairs needs.
  bool Step(bool write) {
    const double fraction = mPosition - static_cast<double>(mIndex);
    if (write) {
      *mOut++ = static_cast<float>(Interpolate(mLastSample, SampleAt(mIndex), fraction));
      --mOutputsLeft;
    }
    mPosition += mRatio;
    const std::int64_t advance = static_cast<std::int64_t>(mPosition) - mIndex;
    if (advance <= 0) return false;
    mIndex += advance;
    mLastSample = SampleBefore(mIndex);
    return mIndex > 0 && (advance == 1 || mRatio >= 1.0);
  }

  void StepInPairs() {
    const auto end = static_cast<double>(std::min(mEndIndex, kMaxPairIndex));
    while (mPosition + mRatio < end && mOutputsLeft >= 2) {
      const double second = mPosition + mRatio;
      const __m128d positions = _mm_setr_pd(mPosition, second);
      const __m128i indices = _mm_cvttpd_epi32(positions);
      const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(indices));
      const __m128 ends = _mm_unpacklo_ps(LoadEnds(packed & 0xFFFFFFFF), LoadEnds(packed >> 32));
      const __m128d left = _mm_cvtps_pd(ends);
      const __m128d right = _mm_cvtps_pd(_mm_movehl_ps(ends, ends));
      const __m128d fractions = positions - _mm_cvtepi32_pd(indices);
      _mm_storeu_si64(mOut, _mm_castps_si128(_mm_cvtpd_ps(Interpolate(left, right, fractions))));
      mOut += 2;
      mOutputsLeft -= 2;
      mPosition = second + mRatio;
    }
    mIndex = static_cast<std::int64_t>(mPosition);
    mLastSample = SampleBefore(mIndex);
  }

  // The samples before and at `index`, in the two low lanes.
  __m128 LoadEnds(std::int64_t index) const {
    return _mm_castsi128_ps(_mm_loadu_si64(mIn + (index - mFirstIndex - 1)));
  }

  void Run(bool skipFirst) {
    bool settled = Step(!skipFirst);
    while (!settled && HasInput()) settled = Step(true);
    if (HasInput()) StepInPairs();
    while (HasInput()) Step(true);
  }

  const float* mIn;
  float* mOut;
  std::int64_t mOutputsLeft;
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
            .mOutputsLeft = std::numeric_limits<std::int64_t>::max(),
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

int LinearResampler::Process(const float* in, int inputCount, double phase, float* out,
                             int count) const {
  if (count < 1 || !IsUsableRatio(mRatio) || !(phase >= 0.0) || phase >= inputCount - 1) return 0;
  // The pass keeps each output's position one sample on, at the right end of its interpolation.
  const std::int64_t index = static_cast<std::int64_t>(phase) + 1;
  Pass pass{.mIn = in,
            .mOut = out,
            .mOutputsLeft = count,
            .mRatio = std::min(mRatio, kMaxStep),
            .mPosition = phase + 1.0,
            .mLastSample = in[index - 1],
            .mIndex = index,
            .mFirstIndex = 0,
            .mEndIndex = inputCount};
  pass.Run(false);
  return static_cast<int>(pass.mOut - out);
}

}  // namespace orvplayer
