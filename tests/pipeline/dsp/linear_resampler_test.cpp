/*
 * Holds LinearResampler to hand-worked values and, sample for sample, to PlainResampler, which
 * makes one output at a time in double. The resampler carries its phase and last sample from block
 * to block, so the long comparison feeds both the same random blocks in the same order. Two other
 * forms of Process take their position from the caller: one places a block at a given phase, the
 * other updates a last sample, position and index that the caller keeps.
 */
#include <orvplayer/pipeline/dsp/linear_resampler.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace orvplayer {
namespace {

using Samples = std::vector<float>;
using testing::ElementsAre;
using testing::IsEmpty;

Samples Resample(LinearResampler& resampler, const Samples& in) {
  // Room for the largest block below: 299 samples at a ratio of 0.1 give about 2990 outputs.
  Samples out(4096);
  out.resize(resampler.Process(in.data(), out.data(), static_cast<int>(in.size())));
  return out;
}

Samples ResampleFresh(float ratio, bool skipFirst, const Samples& in) {
  LinearResampler resampler(ratio, 1);
  resampler.SetSkipFirst(skipFirst);
  return Resample(resampler, in);
}

// The interpolation at its plainest, for the fast loops to be held against: each output lies
// between the input sample before its index and the one at it.
struct PlainResampler {
  // Before each output, mLast is the sample in front of in[at], and mPosition - mIndex is how far
  // the output lies from it towards in[at]. A step past the block's end is not carried over: the
  // next call starts at its first sample, with the fraction and mLast kept.
  Samples Process(const Samples& in, double ratio, bool skip) {
    Samples out;
    for (std::size_t at = 0; at < in.size(); skip = false) {
      const double sample = in[at];
      // Skipping drops the output but not the step after it, so the later outputs keep their
      // places.
      if (!skip) out.push_back(static_cast<float>((mPosition - mIndex) * (sample - mLast) + mLast));
      mPosition += ratio;
      if (const int advance = static_cast<int>(mPosition) - mIndex; advance > 0) {
        at += advance;
        mIndex += advance;
        mLast = in[std::min(at, in.size()) - 1];
      }
    }
    return out;
  }

  double mLast = 0;
  double mPosition = 0;
  int mIndex = 0;
};

TEST(LinearResamplerTest, KnownValues) {
  EXPECT_THAT(ResampleFresh(1, true, {1, 2, 3, 4}), ElementsAre(1, 2, 3));
  EXPECT_THAT(ResampleFresh(1, false, {1, 2, 3, 4}), ElementsAre(0, 1, 2, 3));
  // Positions 0 and 0.5 lie between the initial 0 and 4, giving 0 and 2; positions 1 and 1.5 lie
  // between 4 and 10, giving 4 and 7.
  EXPECT_THAT(ResampleFresh(0.5, false, {4, 10}), ElementsAre(0, 2, 4, 7));
  EXPECT_THAT(ResampleFresh(3, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}), ElementsAre(0, 3, 6));
  // The one output is written before the huge step leaves the block.
  EXPECT_THAT(ResampleFresh(1e30f, false, {1, 2, 3}), ElementsAre(0));
  EXPECT_THAT(ResampleFresh(2, false, {}), IsEmpty());
  EXPECT_EQ(LinearResampler(44100, 22050).GetRequiredInputLength(100), 52);
}

TEST(LinearResamplerTest, AnUnusableRatioWritesNothing) {
  using Limits = std::numeric_limits<float>;
  for (const float ratio : {0.0f, -1.0f, Limits::quiet_NaN(), Limits::infinity()}) {
    EXPECT_THAT(ResampleFresh(ratio, false, {1, 2, 3}), IsEmpty()) << ratio;
    EXPECT_EQ(LinearResampler(ratio, 1).GetRequiredInputLength(100), 0) << ratio;
  }
}

TEST(LinearResamplerTest, NewRatesApplyFromTheNextReset) {
  LinearResampler resampler(1, 1);
  resampler.SetSkipFirst(false);
  // The first block still steps by 1 and starts from the 9. Reset brings in the ratio of 2 and
  // clears the last sample to 0, but leaves the first output unskipped.
  resampler.SetInputRate(2);
  resampler.SetLastSample(9);
  EXPECT_THAT(Resample(resampler, {1, 2, 3}), ElementsAre(9, 1, 2));
  resampler.Reset();
  EXPECT_THAT(Resample(resampler, {1, 2, 3}), ElementsAre(0, 2));
}

TEST(LinearResamplerTest, EqualsThePlainLoopBlockAfterBlock) {
  std::mt19937 random(1);
  for (const float speed : {0.1f, 1 / 3.f, 0.5f, 0.9999f, 1.f, 1.0001f, 1.5f, 2.f, 3.7f, 100.f}) {
    LinearResampler resampler(44100, 44100 / speed);
    PlainResampler plain;
    for (int block = 0; block < 300; ++block) {
      // Odd blocks hold 0 to 3 samples, so that empty blocks and blocks shorter than one step come
      // up too.
      Samples in(random() % (block % 2 ? 4 : 300));
      for (float& sample : in) sample = std::uniform_real_distribution(-1.0f, 1.0f)(random);
      resampler.SetSkipFirst(block % 3 != 0);
      // The plain loop takes the resampler's own ratio, since a ratio rounded differently would
      // drift away from it.
      ASSERT_EQ(Resample(resampler, in), plain.Process(in, resampler.GetRatio(), block % 3 != 0))
          << "speed " << speed << ", block " << block;
    }
  }
}

TEST(LinearResamplerTest, PlacesABlockAtItsPhase) {
  const Samples in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto place = [&](float ratio, double phase, int count) {
    Samples out(count);
    out.resize(LinearResampler(ratio, 1).Process(in.data(), 9, phase, out.data(), count));
    return out;
  };
  EXPECT_THAT(place(1.5, 0.5, 4), ElementsAre(1.5, 3, 4.5, 6));
  // Positions 7.5 and 7.75 fit. Position 8 is the last sample and has no right neighbour, so the
  // output stops short of the count.
  EXPECT_THAT(place(0.25, 7.5, 4), ElementsAre(8.5, 8.75));
  EXPECT_THAT(place(3, 1, 9), ElementsAre(2, 5, 8));
  EXPECT_THAT(place(1.5, 8, 2), IsEmpty());
  EXPECT_THAT(place(1.5, -0.5, 2), IsEmpty());
}

TEST(LinearResamplerTest, PlacesLongBlocksAsThePlainLoopDoes) {
  std::mt19937 random(2);
  Samples in(1000);
  for (float& sample : in) sample = std::uniform_real_distribution(-1.0f, 1.0f)(random);
  for (const float ratio : {0.1f, 1 / 3.f, 0.625f, 1.f, 1.43f, 2.f, 3.7f}) {
    for (const double phase : {0.0, 0.3, 0.999, 5.5}) {
      const int count = static_cast<int>((in.size() - 2 - phase) / ratio);
      // Plain positions point at the right neighbour, hence the 1 added. Phase 5.5 gives mLast =
      // in[5], mIndex = 6 and a fraction of 0.5, and the input then starts at in[6].
      PlainResampler plain{.mLast = in[static_cast<int>(phase)],
                           .mPosition = phase + 1,
                           .mIndex = static_cast<int>(phase) + 1};
      const Samples rest(in.begin() + plain.mIndex, in.end());
      Samples expected = plain.Process(rest, ratio, false);
      expected.resize(count);
      Samples out(count);
      out.resize(LinearResampler(ratio, 1).Process(in.data(), 1000, phase, out.data(), count));
      EXPECT_EQ(out, expected) << "ratio " << ratio << ", phase " << phase;
    }
  }
}

TEST(LinearResamplerTest, KeepsItsPhaseWhereA32BitIndexWouldOverflow) {
  LinearResampler resampler(3, 2);
  const Samples in = {1, 4, 9, 16, 25, 36, 49, 64};
  PlainResampler early{.mPosition = 0.5};
  double last = 0;
  // Eight inputs take this index past the largest int within the first block. The plain loop
  // starts at 0.5 with the same fraction, so its outputs must match.
  int index = std::numeric_limits<int>::max() - 2;
  double position = index + 0.5;
  for (int block = 0; block < 3; ++block) {
    Samples out(in.size());
    out.resize(resampler.Process(in.data(), out.data(), 8, &last, &position, &index));
    EXPECT_EQ(out, early.Process(in, 1.5, true));
    EXPECT_THAT(index, testing::AllOf(testing::Ge(0), testing::Lt(100)));
  }
}

}  // namespace
}  // namespace orvplayer
