// Listens to the tone example through a real sound server. ORV_TONE_COMMAND runs the example, so
// that the same test can listen to the Windows build under Wine.
//
// A stall of the machine leaves a gap, which may cost a buffer of sound and spoils the stretch
// around it. Everything else has to be pure.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "support/sound_server.h"
#include "support/wait.h"

namespace orvtest {
namespace {

constexpr long kRate = 48000;
constexpr long kLength = 3 * kRate;
constexpr double kAmplitude = 0.2;
constexpr double kRadiansPerSample = 2 * std::numbers::pi * 440 / kRate;
constexpr long kWindow = 1200;  // Eleven whole cycles.
// For each sample. A pitch that is off by 0.1 Hz exceeds it within a window.
constexpr double kTolerance = kAmplitude / 200;
// The player stops by its estimate of what has been heard, and the device drops the rest.
constexpr long kMostLostAtABreak = kRate / 10;

struct Sound {
  std::vector<float> mSamples;
  long mGaps = 0;
  std::size_t mFirstGap = 0;  // The samples before it; 0 without a gap.
};

bool IsQuiet(float sample) { return std::abs(sample) < kTolerance; }

// The tone never has two quiet samples in a row.
Sound RemoveSilence(const std::vector<float>& recording) {
  Sound sound;
  bool inSilence = true;
  for (std::size_t i = 1; i < recording.size(); ++i) {
    const bool silent = IsQuiet(recording[i - 1]) && IsQuiet(recording[i]);
    if (inSilence && !silent && !sound.mSamples.empty() && ++sound.mGaps == 1)
      sound.mFirstGap = sound.mSamples.size();
    if (!silent) sound.mSamples.push_back(recording[i - 1]);
    inSilence = silent;
  }
  return sound;
}

bool IsPure(std::span<const float> window) {
  std::complex<double> sum;
  for (long i = 0; i < kWindow; ++i)
    sum += std::polar(1.0, -kRadiansPerSample * i) * double{window[i]};
  for (long i = 0; i < kWindow; ++i) {
    const double expected = kAmplitude * std::cos(kRadiansPerSample * i + std::arg(sum));
    if (std::abs(window[i] - expected) > kTolerance) return false;
  }
  return true;
}

long CountImpureWindows(std::span<const float> samples) {
  long count = 0;
  for (; samples.size() >= kWindow; samples = samples.subspan(kWindow)) count += !IsPure(samples);
  return count;
}

bool EndsInSilence(std::span<const float> recording) {
  return std::ranges::all_of(recording.last(kRate / 10), IsQuiet);
}

TEST(ToneExampleTest, PlaysACleanToneOfTheRightPitchAndLength) {
  const char* const command = std::getenv("ORV_TONE_COMMAND");
  ASSERT_NE(command, nullptr);
  SoundServer server(kRate);
  server.StartRecording();
  ASSERT_EQ(std::system(command), 0);
  ASSERT_TRUE(WaitUntil([&] { return EndsInSilence(server.GetRecording()[0]); }));

  const SoundServer::Recording recording = server.GetRecording();
  EXPECT_TRUE(recording[0] == recording[1]);
  const auto [samples, gaps, firstGap] = RemoveSilence(recording[0]);
  const long impure = CountImpureWindows(samples);
  std::printf("%zu samples, %ld gaps, the first after %zu, %ld impure windows\n", samples.size(),
              gaps, firstGap, impure);
  // A device that starts with less queued than its headroom runs dry within a few blocks.
  EXPECT_TRUE(gaps == 0 || firstGap > kRate / 2);
  EXPECT_LE(std::ssize(samples), kLength + kWindow);
  EXPECT_GE(std::ssize(samples), kLength - (gaps + 1) * kMostLostAtABreak);
  EXPECT_LE(impure, 2 * gaps);
  EXPECT_GT(std::ssize(samples) - impure * kWindow, kLength / 2);
}

}  // namespace
}  // namespace orvtest
