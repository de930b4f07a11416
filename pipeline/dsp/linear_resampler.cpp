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

// The state of one Process call. Its indices have 64 bits, so no call can overflow them.
//
// Step is the rule itself, and StepInPairs gives the same bits faster: once the index has settled,
// it follows from the position alone, and the only work that one sample hands to the next is a
// single addition.
struct Pass {
  bool HasInput() const { return mIndex < mEndIndex; }
  double SampleAt(std::int64_t index) const { return mIn[index - mFirstIndex]; }

  // Returns whether the index has settled, which StepInPairs needs.
  bool Step(bool write) {
    const double sample = SampleAt(mIndex);
    const double fraction = mPosition - static_cast<double>(mIndex);
    if (write) *mOut++ = static_cast<float>(Interpolate(mLastSample, sample, fraction));
    mPosition += mRatio;
    const std::int64_t advance = static_cast<std::int64_t>(mPosition) - mIndex;
    if (advance <= 0) return false;
    mLastSample = sample;
    mIndex += advance;
    return mIndex > 0 && (advance == 1 || mRatio >= 1.0);
  }

  // Below a ratio of 1 no sample is skipped, so a step's left end is the sample before its own.
  // From 1 up every step advances, so its left end is the right end of the step before.
  template <bool kUpsampling>
  void StepInPairs() {
    const auto end = static_cast<double>(std::min(mEndIndex, kMaxPairIndex));
    __m128d right = _mm_set1_pd(mLastSample);
    while (mPosition + mRatio < end) {
      const double second = mPosition + mRatio;
      const __m128d positions = _mm_setr_pd(mPosition, second);
      const __m128i indices = _mm_cvttpd_epi32(positions);
      const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(indices));
      const __m128 ends = _mm_unpacklo_ps(LoadEnds(packed & 0xFFFFFFFF), LoadEnds(packed >> 32));
      const __m128d previous = right;
      right = _mm_cvtps_pd(_mm_movehl_ps(ends, ends));
      const __m128d left = kUpsampling ? _mm_cvtps_pd(ends) : _mm_shuffle_pd(previous, right, 1);
      const __m128d fractions = positions - _mm_cvtepi32_pd(indices);
      _mm_storeu_si64(mOut, _mm_castps_si128(_mm_cvtpd_ps(Interpolate(left, right, fractions))));
      mOut += 2;
      mPosition = second + mRatio;
    }
    mIndex = static_cast<std::int64_t>(mPosition);
    mLastSample = kUpsampling ? SampleAt(mIndex - 1) : right[1];
  }

  // The samples before and at `index`, in the two low lanes.
  __m128 LoadEnds(std::int64_t index) const {
    return _mm_castsi128_ps(_mm_loadu_si64(mIn + (index - mFirstIndex - 1)));
  }

  void Run(bool skipFirst) {
    bool settled = Step(!skipFirst);
    while (!settled && HasInput()) settled = Step(true);
    if (HasInput()) mRatio < 1.0 ? StepInPairs<true>() : StepInPairs<false>();
    while (HasInput()) Step(true);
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
