// What is heard in steady play, through the factory and the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr long long kBlock = 512;

TEST(Playback, PlaysEverySampleForward) {
  PlayerRig rig({.mVideo = true});
  rig.Start();
  EXPECT_THAT(rig.Play(400).GetStretches(), ElementsAre(Stretch{0, 400 * kBlock}));
  EXPECT_NEAR(rig->GetPosition(), 400 * kBlock, kBlock + 1);
}

TEST(Playback, PlaysEverySampleInReverseAndStopsAtTheStart) {
  PlayerRig rig({.mVideo = true});
  rig->SetStartTime(150'000);
  rig->SetSpeed(-1);
  rig->SetStopAtEndTime(true);
  rig.Start();
  EXPECT_THAT(rig.Play(400).GetStretches(), ElementsAre(Stretch{149'999, -1}));
  EXPECT_TRUE(rig->IsStopped());
  EXPECT_EQ(rig->GetPosition(), 0);
}

// The steps between neighbouring samples that `heard` holds, across the joins of its blocks too,
// that lie outside [least, most].
std::vector<std::pair<std::size_t, float>> FindStepsOutside(const Heard& heard, double least,
                                                            double most) {
  std::vector<std::pair<std::size_t, float>> outside;
  const std::vector<float>& samples = heard.mChannels[0];
  for (std::size_t index = 1; index < samples.size(); ++index) {
    const double step = static_cast<double>(samples[index]) - samples[index - 1];
    if (step < least || step > most) outside.emplace_back(index, static_cast<float>(step));
  }
  return outside;
}

TEST(Playback, ResampledPlayTakesEverySampleFromItsPlace) {
  // A sample's value near 1,000,000 is rounded to 1/16, so a step may be off by twice that.
  constexpr double kRounding = 0.07;
  for (const float speed : {1.43F, 0.625F, 0.3F, 1.5F, -1.43F, -0.625F, -0.3F, 2.0F, -2.0F}) {
    PlayerRig rig;
    rig->SetStartTime(1'000'000);
    rig->SetSpeed(speed);
    rig.Start();
    rig.Play(4);
    EXPECT_THAT(FindStepsOutside(rig.Play(40), speed - kRounding, speed + kRounding), IsEmpty())
        << "speed " << speed;
  }
}

TEST(Playback, AChangeOfSpeedGoesOnFromWhereTheLastBlockEnded) {
  constexpr double kRounding = 0.07;
  PlayerRig rig;
  rig->SetStartTime(1'000'000);
  rig->SetSpeed(1.43F);
  rig.Start();
  rig.Play(4);
  Heard heard = rig.Play(10);
  rig->SetSpeed(0.7F);
  heard.Append(rig.Play(20));
  EXPECT_THAT(FindStepsOutside(heard, 0.7 - kRounding, 1.43 + kRounding), IsEmpty());
}

// At a loop's seam resampled play takes the samples on each side, and between them those that lie
// within the last sample of the loop, which lead from its last sample to its first: a run of at
// most one step and one for each of those, which adds up to as much as as many steps of the speed,
// less the loop's length. Every other step is the speed.
TEST(Playback, ResampledPlayJoinsALoopsSeamWithinASample) {
  constexpr double kRounding = 0.07;
  constexpr long long kFirst = 1'000'000;
  constexpr long long kLength = 3000;
  for (const float speed : {1.43F, 0.3F, -1.43F, -0.3F}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    PlayerRig rig;
    rig->SetSpeed(speed);
    rig->Start(kFirst + kLength / 2, kFirst + kLength, kFirst, true);
    rig.Settle();
    rig.Play(4);
    const std::vector<float> heard = rig.Play(80).mChannels[0];
    const auto isPace = [&](std::size_t index) {
      return std::abs(static_cast<double>(heard[index]) - heard[index - 1] - speed) <= kRounding;
    };
    int seams = 0;
    for (std::size_t index = 1; index < heard.size(); ++index) {
      if (isPace(index)) continue;
      ++seams;
      const double from = heard[index - 1];
      long long steps = 0;
      for (; index < heard.size() && !isPace(index); ++index) ++steps;
      EXPECT_LE(steps, 1 + std::ceil(1 / std::abs(speed))) << "at sample " << index;
      const double across = static_cast<double>(steps) * speed - (speed > 0 ? 1 : -1) * kLength;
      EXPECT_NEAR(heard[index - 1] - from, across, 2 * kRounding) << "at sample " << index;
    }
    EXPECT_GE(seams, 2);
  }
}

// Play keeps its pace up to the edge of the media, whatever the stop that follows makes of the
// rest.
TEST(Playback, ResampledPlayReachesEitherEndOfTheMedia) {
  constexpr double kRounding = 0.07;
  constexpr long long kMedia = 48000;
  for (const float speed : {1.43F, 0.3F, -1.43F, -0.3F}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    PlayerRig rig({.mSeconds = 1});
    rig->SetStopAtEndTime(true);
    rig->SetStartTime(speed > 0 ? kMedia - 10'000 : 3000);
    rig->SetSpeed(speed);
    rig.Start();
    const std::vector<float> heard = rig.Play(200).mChannels[0];
    std::size_t index = 1;
    while (index < heard.size() &&
           std::abs(static_cast<double>(heard[index]) - heard[index - 1] - speed) <= kRounding) {
      ++index;
    }
    EXPECT_GT(index, 2000U);
    // Slow play comes within a step of the last sample; fast play within one of the edge itself.
    const double ratio = std::abs(speed);
    EXPECT_NEAR(heard[index - 1], speed > 0 ? kMedia : 1,
                std::max(ratio, 2 * ratio - 1) + kRounding);
    EXPECT_TRUE(rig->IsStopped());
  }
}

TEST(Playback, ThePositionIsTheOneBeingHeard) {
  struct Case {
    const char* mName;
    ScriptedDeviceOptions mDevice;
    float mSpeed;
  };
  const Case cases[] = {
      {"latency", {.mOutputLatency = 3000}, 1},
      {"slow", {.mBlockSize = 33}, 0.3F},
      {"fast", {.mOutputLatency = 3000}, 1.5F},
      {"reverse", {.mOutputLatency = 3000}, -0.5F},
      {"MME", {.mClassID = orvaudiodevice::kDeviceClassMME, .mOutputLatency = 3000}, 1},
  };
  for (const Case& c : cases) {
    PlayerRig rig({.mDevice = c.mDevice});
    rig->SetStartTime(1'000'000);
    rig->SetSpeed(c.mSpeed);
    const auto expectAgreement = [&](const char* after) {
      rig.Play(400);
      const auto rendered = static_cast<double>(rig.GetAudioStream().GetCurrentRenderPosition());
      const double speed = c.mSpeed;
      EXPECT_NEAR(rig->GetPosition(), rendered - c.mDevice.mOutputLatency * speed,
                  c.mDevice.mBlockSize * std::abs(speed) + 2)
          << c.mName << ", after " << after;
    };
    rig.Start();
    expectAgreement("a start");
    rig->SetPosition(2'000'000);
    expectAgreement("a seek");
  }
}

TEST(Playback, OtherStreamsRunAheadOfTheMasterByTheirOwnLatency) {
  for (const long long direction : {1, -1}) {
    PlayerRig rig;
    const boost::intrusive_ptr<orvplayer::PlaybackStream> other =
        new orvplayer::AudioPlaybackStream(96000, kBlock, {}, 60 * 96000, 2, true);
    other->SetOutputLatency(300);
    rig->AddPlaybackStream(other);
    rig->SetStartTime(48000);
    rig->SetSpeed(static_cast<float>(direction));
    rig.Start();
    rig.Play(20);
    EXPECT_NEAR(other->GetPosition(), 2 * rig->GetPosition() + direction * 300, 1);
  }
}

TEST(Playback, ALateClockReportDoesNotTurnThePositionBack) {
  std::vector<long long> positions;
  std::atomic<int> cycles = 0;
  int loopsBack = 0;
  PlayerRig rig;
  auto& master = rig.GetAudioStream();
  master.GetStreamLoopedBackSignal().connect([&](const auto&) { ++loopsBack; });
  rig->SetMasterClockFunction([&](unsigned long long& stamp, bool&, bool& valid) {
    positions.push_back(master.GetPosition());
    stamp = 1;
    valid = true;
    return ++cycles == 10 ? 1e-4 : 0.0;
  });
  rig->Start(0, 1'000'000, 0, true);
  ASSERT_TRUE(ServeUntil([&] { return cycles > 12; }));
  rig->StopSynchronous(true, true);
  EXPECT_GT(positions.back(), 0);
  EXPECT_TRUE(std::ranges::is_sorted(positions));
  EXPECT_EQ(loopsBack, 0);
}

TEST(Playback, TheCurrentFrameStaysWithinTheMedia) {
  const PlayerRig rig({.mSeconds = 2, .mVideo = true});
  for (const auto& [position, frame] :
       {std::pair{1919, 0}, {1920, 1}, {96'000, 49}, {999'999, 49}}) {
    rig->SetPosition(position);
    EXPECT_EQ(rig->GetCurrentFrame(), frame);
  }
}

}  // namespace
}  // namespace orvtest
