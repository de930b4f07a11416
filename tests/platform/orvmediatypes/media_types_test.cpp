#include <limits>

#include <gtest/gtest.h>

#include <orvmediatypes/audio_format.h>
#include <orvmediatypes/frame_rate.h>

namespace orvmediatypes {
namespace {

struct Terms {
  long long mNumerator;
  long long mDenominator;
};

TEST(FrameRate, UsualRatesComeBackAsExactFrameDurations) {
  constexpr Terms kRates[] = {{24000, 1001}, {24, 1},       {25, 1}, {30000, 1001}, {30, 1},
                              {50, 1},       {60000, 1001}, {60, 1}, {44100, 1},    {192000, 1}};
  for (const auto [numerator, denominator] : kRates) {
    const long long ticks = FrameRate(numerator, denominator).GetTicksPerFrame();
    const boost::rational<long long> seconds = TimeToRatioTime(TickTime::TicksToTime(ticks));
    EXPECT_EQ(seconds.numerator(), denominator) << numerator;
    EXPECT_EQ(seconds.denominator(), numerator);
  }
}

TEST(FrameRate, SenselessRatesAreHarmless) {
  constexpr Terms kRates[] = {{0, 1}, {25, 0}, {0, 0}, {-25, 1}, {25, -1}, {-25, -1}};
  for (const auto [numerator, denominator] : kRates) {
    const FrameRate rate(numerator, denominator);
    EXPECT_EQ(rate.GetValue(), 0.0) << numerator << '/' << denominator;
    EXPECT_EQ(rate.GetTicksPerFrame(), 0) << numerator << '/' << denominator;
  }
  EXPECT_EQ(FrameRate(1, std::numeric_limits<long long>::max()).GetTicksPerFrame(), 0);
}

TEST(AudioFormat, ADefaultFormatHasTheChannelsAskedForAndLabelsTheUsualCounts) {
  for (unsigned long channels = 0; channels <= 8; ++channels) {
    const AudioFormat format = AudioFormat::CreateDefaultAudioFormat(channels, 48000);
    EXPECT_EQ(format.GetChannelCount(), channels);
    EXPECT_EQ(format.GetSampleRate(), 48000);
    const bool labelled = channels == 1 || channels == 2 || channels == 6;
    for (const AudioChannelDescription& channel : format.GetChannelLayout())
      EXPECT_EQ(channel.GetChannelLabel() != AudioChannelLabel::kNone, labelled) << channels;
  }
}

}  // namespace
}  // namespace orvmediatypes
