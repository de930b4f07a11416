/*
 * Checks what the creation functions build from their arguments and what they refuse. Media holds
 * a full set of valid arguments, so a test names only those that it changes and lets CreatePlayer
 * pass on the rest. A refusal shows as a null player, and its reason is read from the trace, which
 * the refusal test collects through a sink of its own. The tests set up a PlayerRig first, whose
 * simulated device limits the sample rates that are accepted and, for the tone, plays what the
 * player renders.
 */
#include <cmath>
#include <limits>
#include <numbers>

#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <orvcore/trace.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using orvplayer::Player;
using orvplayer::PlayerFactory::Create;
using testing::HasSubstr;
using PlayerPtr = boost::intrusive_ptr<Player>;

struct Media {
  // The options come from a temporary renderer and not from mAudio, so a case can spoil the rate
  // or the channel count on its own, or leave out the renderer and keep valid options.
  PlayerPtr CreatePlayer() const {
    return Create(mAudio, PositionRenderer(mSampleRate, mChannels).GetOptions(), mPrefetch,
                  mDisplay, mFrameRate, mSeconds);
  }

  boost::shared_ptr<PositionRenderer> mAudio = boost::make_shared<PositionRenderer>(44100, 2);
  long mSampleRate = 44100;
  long mChannels = 2;
  boost::shared_ptr<FrameNumberRenderer> mPrefetch =
      boost::make_shared<FrameNumberRenderer>(boost::rational<long long>(1001, 30000));
  // Copies the member above, so it must stay below it. A case that sets mPrefetch to null loses
  // the display renderer too unless it sets one itself.
  boost::shared_ptr<FrameNumberRenderer> mDisplay = mPrefetch;
  orvmediatypes::FrameRate mFrameRate{30000, 1001};
  boost::rational<long long> mSeconds = 10;
};

TEST(PlayerFactory, ATonePlaysAtItsPitchOnBothChannels) {
  PlayerRig rig;
  rig.mPlayer = Create(440, 44100.9F, 441'000);
  // The fraction of the rate is cut off, not rounded: 44100.9 gives 44100.
  EXPECT_EQ(rig.GetAudioStream().GetTimeScale(), 44100);
  EXPECT_EQ(rig.GetAudioStream().GetSampleSize(), AudioDeviceRenderer::kMaxProcessingBlockSize);
  EXPECT_EQ(rig->GetEndTime(), 441'000);

  rig.mPlayer = Create(440, 48000, 480'000);
  rig->Activate();
  rig.Start();
  const Heard heard = rig.Play(100);
  ASSERT_EQ(heard.mChannels.size(), 2U);
  EXPECT_EQ(heard.mChannels[0], heard.mChannels[1]);
  // The phase is worked out afresh from each index, so rounding errors do not add up over the
  // 51,200 samples.
  for (std::size_t index = 0; index < 100 * 512; ++index) {
    const double phase = 2 * std::numbers::pi * 440 * static_cast<double>(index) / 48000;
    ASSERT_NEAR(heard.mChannels[0].at(index), std::sin(phase), 1e-3) << index;
  }
}

TEST(PlayerFactory, EachStreamSpansTheMediaInItsOwnTimeScale) {
  const PlayerRig rig;
  const PlayerPtr player = Media{}.CreatePlayer();
  EXPECT_EQ(AudioDeviceRenderer::Instance().GetPlayer(), player);
  EXPECT_TRUE(player->GetSyncStreamingStateToMasterClock());
  EXPECT_EQ(player->GetEndTime(), 441'000);
  // Half the frame rate of 30000/1001.
  EXPECT_DOUBLE_EQ(Player::GetScrubbingFrameRate(), 15000.0 / 1001);

  const auto video = player->GetVideoPlaybackStream();
  ASSERT_TRUE(video);
  EXPECT_EQ(video->GetTimeScale(), 30000);
  EXPECT_EQ(video->GetSampleSize(), 1001);
  // Ten seconds at 30000 units each. That is no whole number of 1001-unit frames, so the duration
  // is not rounded to frames.
  EXPECT_EQ(video->GetDuration(), 300'000);
  EXPECT_EQ(video->GetEndTime(), 300'000);
}

TEST(PlayerFactory, WithoutADisplayRendererThereIsNoVideoAndNoNeedForAFrameRate) {
  const PlayerRig rig;
  const PlayerPtr player = Media{.mDisplay = nullptr, .mFrameRate = {0, 1}}.CreatePlayer();
  ASSERT_TRUE(player);
  EXPECT_EQ(player->GetNumPlaybackStreams(), 1U);
  // Without video the value is half of 44100 / 512.
  EXPECT_DOUBLE_EQ(Player::GetScrubbingFrameRate(), 43.06640625);
}

TEST(PlayerFactory, ARefusalGivesItsReasonAndLeavesTheDeviceAlone) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const PlayerRig rig({.mDevice = {.mMinSampleRate = 44100, .mMaxSampleRate = 48000}});
  std::string trace;
  orvcore::debug::SetTraceSink([&](const std::string& line) { trace += line; });
  orvcore::debug::EnableTrace("Player", 5);
  // Taking the trace also empties it, so the text of one refusal cannot satisfy the next case.
  // "accepted" contains none of the words looked for, so a player that is created fails the
  // expectation.
  const auto reason = [&](const PlayerPtr& player) {
    return player ? "accepted" : std::exchange(trace, {});
  };

  // NaN compares false with everything, so it needs a case of its own beside zero and the negative
  // value.
  for (const float frequency : {0.0F, -1.0F, kNaN, kInfinity}) {
    EXPECT_THAT(reason(Create(frequency, 48000, 1)), HasSubstr("frequency"));
  }
  // One below and one above the range of the device.
  for (const float rate : {44099.0F, 48001.0F, kNaN}) {
    EXPECT_THAT(reason(Create(440, rate, 1)), HasSubstr("sample rate"));
  }
  EXPECT_THAT(reason(Create(440, 48000, -1)), HasSubstr("duration"));

  // Each case spoils one argument. The prefetch case also names a display renderer, since without
  // one there would be no video and nothing to refuse.
  const std::pair<Media, const char*> cases[] = {
      {{.mAudio = nullptr}, "audio renderer"},
      {{.mSampleRate = 96000}, "sample rate"},
      {{.mChannels = 0}, "layout"},
      {{.mPrefetch = nullptr, .mDisplay = rig.mDisplayVideo}, "prefetch"},
      {{.mFrameRate = {0, 1}}, "frame rate"},
      {{.mFrameRate = {-25, 1}}, "frame rate"},
      {{.mSeconds = -1}, "duration"},
  };
  for (const auto& [media, text] : cases) {
    EXPECT_THAT(reason(media.CreatePlayer()), HasSubstr(text));
  }
  // No refused creation has taken the connection from the rig's player.
  EXPECT_EQ(AudioDeviceRenderer::Instance().GetPlayer(), rig.mPlayer);
  // The lowest rate of the device and a duration of zero are both still accepted.
  EXPECT_TRUE(Create(440, 44100, 0));

  orvplayer::Terminate();
  // The same rate was within the range before, but after Terminate it is refused.
  EXPECT_THAT(reason(Create(440, 48000, 1)), HasSubstr("sample rate"));
  orvcore::debug::DisableTrace("Player");
  // The sink refers to the local `trace`, so it has to be gone before the test returns.
  orvcore::debug::SetTraceSink({});
}

}  // namespace
}  // namespace orvtest
