// The player's set of streams, and how it answers what they report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::Player;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// Drives a player through a test rig and checks how its set of streams shares times, and how it
// reacts when a stream changes or fails. Calls through `rig->` go to the player, while calls
// through `rig.` start it, run the simulated device and collect signals and sound. Most tests set
// up the rig, provoke one change, let it settle or play, and then compare times, signals or the
// stretches heard. Times on the player count in 48000ths of a second, so a stream with another
// time scale needs them converted.
constexpr long long kBlock = 512;
constexpr long long kRamp = 128;
constexpr long long kDuration = 60 * 48000;

// The length is 60 times the scale, so the stream lasts 60 seconds in any scale, as long as
// kDuration. The returned intrusive_ptr holds the new stream's reference.
boost::intrusive_ptr<orvplayer::PlaybackStream> CreateEmptyStream(long long timeScale) {
  return new orvplayer::AudioPlaybackStream(timeScale, kBlock, {}, 60 * timeScale, 2, true);
}

// The null streams and Activate come first, so each later call meets an active player with no
// stream to act on. The queries must then give false, frame 0 and no stream at index 0.
TEST(Streams, WithoutAMasterEveryOperationIsHarmless) {
  const PlayerRig rig;
  const auto player = Player::Create();
  player->SetMasterPlaybackStream(nullptr);
  player->SetVideoPlaybackStream(nullptr);
  player->Activate();
  player->Start(1, 9, 1, true);
  player->Record();
  player->Pause();
  player->Unpause();
  player->StopForRestart(true);
  player->Restart();
  player->SetSpeed(2);
  player->SetPlayListData({});
  player->EnableDisplayCallbacks(true);
  player->StartScrubbing();
  player->SetPosition(3);
  player->SetPosition(4);
  player->StopScrubbing();
  EXPECT_FALSE(player->IsStartPending() || player->MasterStreamHasSignificantDelay());
  EXPECT_EQ(player->GetCurrentFrame(), 0);
  EXPECT_FALSE(player->GetPlaybackStream(0));
  player->Deactivate();
}

// From 48000 to 96000 each time doubles: start 3000 becomes 6000, and the range 1500 to 6000
// becomes 3000 to 12000. Looping and speed are no times and carry over unchanged.
TEST(Streams, AnAddedStreamTakesOverTheSettingsInItsOwnTimeScale) {
  const PlayerRig rig;
  rig->SetStartTime(3000);
  rig->SetPlayRange(1500, 6000);
  rig->SetLooping(true);
  rig->SetSpeed(-2);
  const auto stream = CreateEmptyStream(96000);
  rig->AddPlaybackStream(stream);
  EXPECT_EQ(stream->GetStartTime(), 6000);
  EXPECT_EQ(stream->GetLoopBackTime(), 3000);
  EXPECT_EQ(stream->GetEndTime(), 12000);
  EXPECT_TRUE(stream->IsLooping());
  EXPECT_EQ(stream->GetSpeed(), -2);
}

TEST(Streams, AChangeStopsThePlayerWhichThenStartsWithTheNewSet) {
  const auto extra = CreateEmptyStream(1000);
  // The rows build on one another and must stay in this order: audio and video plus `extra` make
  // 3, dropping the video leaves 2, and removing `extra` leaves 1. The last row also frees `extra`
  // for the second pass of the outer loop.
  const std::pair<std::function<void(Player&)>, unsigned> changes[] = {
      {[&](Player& player) { player.AddPlaybackStream(extra); }, 3},
      {[](Player& player) { player.SetVideoPlaybackStream(nullptr); }, 2},
      {[&](Player& player) { player.RemovePlaybackStream(extra); }, 1},
  };
  for (const bool startsWhenStopped : {false, true}) {
    PlayerRig rig({.mVideo = true});
    if (startsWhenStopped) rig->GetStoppedSignal().connect([](const auto& p) { p->Start(); });
    rig.Start();
    for (const auto& [change, count] : changes) {
      change(*rig.mPlayer);
      EXPECT_THAT(rig.TakeSignals(), Contains("Stopped"));
      EXPECT_EQ(rig->GetNumPlaybackStreams(), count);
      if (!startsWhenStopped) rig->Start();
      // A start from the stop's own signal takes the place of the restart, and fades in.
      const Heard heard = rig.Play(4);
      // FindStretches leaves out the fade, so with kRamp at 128 the first whole stretch runs from
      // 128 to 2048, not from 0.
      const long long first = startsWhenStopped ? kRamp : 0;
      EXPECT_THAT(heard.GetStretches(), ElementsAre(Stretch{first, 4 * kBlock}));
      if (startsWhenStopped) {
        EXPECT_TRUE(FadesIn(heard.mChannels.at(0), 0));
      }
      // `extra` belongs to the set after the first two changes, where the count is 3 or 2, and
      // must no longer play once it is removed.
      EXPECT_EQ(extra->IsPlaying(), count > 1);
    }
  }
}

TEST(Streams, TheMastersEndTimeCountsOnlyWhileItIsAlone) {
  for (const bool video : {false, true}) {
    const PlayerRig rig({.mVideo = video});
    rig.GetAudioStream().SetEndTime(777);
    EXPECT_EQ(rig->GetEndTime(), video ? kDuration : 777);
  }
}

// A stream raises its signal while the player hands a time to the streams one by one. A slot that
// sets the time anew has the last word, in every stream.
TEST(Streams, ATimeSetFromAStreamsSignalReachesEveryStream) {
  constexpr long long kOlder = 14724;
  constexpr long long kNewer = 48000;
  const PlayerRig rig({.mVideo = true});
  rig.GetAudioStream().GetStreamEndTimeChangedSignal().connect([&](const auto&) {
    // The comparison lets the slot act only on the older time; without it, its own SetEndTime
    // could set it off again without end.
    if (rig->GetEndTime() == kOlder) rig->SetEndTime(kNewer);
  });
  rig->SetEndTime(kOlder);
  EXPECT_EQ(rig->GetEndTime(), kNewer);
  const auto video = rig->GetVideoPlaybackStream();
  ASSERT_TRUE(video);
  // Multiplying before dividing keeps the conversion exact: 48000 is one second, so the expected
  // end equals the video's time scale.
  EXPECT_EQ(video->GetEndTime(), kNewer * video->GetTimeScale() / 48000);
  EXPECT_EQ(rig.GetAudioStream().GetEndTime(), kNewer);
}

TEST(Streams, ChangedMediaIsRenderedAgain) {
  for (const long latency : {0, 9600}) {
    PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
    rig.Start();
    rig.WhileDeviceRuns(
        [&] { rig.GetAudioStream().GetMediaChangedSignal()(&rig.GetAudioStream()); });
    rig.Settle();
    EXPECT_TRUE(rig->IsPlaying() && !rig->IsPaused());
    EXPECT_THAT(rig.mAudio->GetRequestedTimes(), Contains(ScriptedRenderer::Seconds(0)).Times(2));
  }
}

TEST(DurationChange, TheRangeOfAPausedPlayerIsFittedToIt) {
  struct Times {
    long long mStart;
    long long mLoopBack;
    long long mEnd;
    bool operator==(const Times&) const = default;
  };
  struct Case {
    Times mBefore;
    long long mDuration;
    Times mAfter;
  };
  // A start past the new duration sends both start and loop-back to 0, while one inside it stays
  // and only the end is cut. An end of 900,000 lies short of the old duration and is kept when the
  // media grows; an end equal to the old duration moves along with it.
  const Case cases[] = {
      {{90'000, 85'000, 900'000}, 80'000, {0, 0, 80'000}},
      {{10'000, 5000, 900'000}, 80'000, {10'000, 5000, 80'000}},
      {{0, 0, 900'000}, 2 * kDuration, {0, 0, 900'000}},
      {{0, 0, kDuration}, 2 * kDuration, {0, 0, 2 * kDuration}},
  };
  for (const Case& c : cases) {
    PlayerRig rig;
    // Start takes the end before the loop-back time, unlike the order of the fields in Times.
    rig->Start(c.mBefore.mStart, c.mBefore.mEnd, c.mBefore.mLoopBack, false);
    rig.Settle();
    rig.WhileDeviceRuns([&] { rig->Pause(); });
    rig.GetAudioStream().SetDuration(c.mDuration);
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ((Times{rig->GetStartTime(), rig->GetLoopBackTime(), rig->GetEndTime()}), c.mAfter)
        << "case " << &c - cases;
  }
}

TEST(DurationChange, APlayingPlayerFollowsItAndStopsIfItIsPastTheNewEnd) {
  struct Case {
    long long mEnd;
    long long mDuration;
    bool mAdjusts;
    long long mEndAfter;
    bool mPlaysOn;
    bool mRewinds;
  };
  // Twenty blocks bring the position to about 10,240, which is inside 50,000 but past 2000. Past
  // the new end, a player whose end was the old duration stops at 0, while one with its own end of
  // 90,000 plays on from 0. Without adjusting, neither end nor position changes.
  const Case cases[] = {
      {kDuration, 2 * kDuration, true, 2 * kDuration, true, false},
      {kDuration, 50'000, true, 50'000, true, false},
      {kDuration, 2000, true, 2000, false, true},
      {90'000, 2000, true, 2000, true, true},
      {kDuration, 2000, false, kDuration, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    PlayerRig rig;
    rig->AdjustRangesOnMasterStreamDurationChanged(c.mAdjusts);
    rig->SetEndTime(c.mEnd);
    rig.Start();
    rig.Play(20);
    // Read before the duration changes, as the value to expect where the player does not rewind.
    const long long position = rig->GetPosition();
    rig.GetAudioStream().SetDuration(c.mDuration);
    rig.Settle();
    EXPECT_EQ(rig->GetEndTime(), c.mEndAfter);
    EXPECT_EQ(rig->IsPlaying(), c.mPlaysOn);
    EXPECT_EQ(rig->GetPosition(), c.mRewinds ? 0 : position);
  }
}

TEST(RenderFailure, StopsThePlayerAndThenReachesTheErrorCallbackOnce) {
  for (const bool duringPreRoll : {true, false}) {
    PlayerRig rig;
    std::vector<long> errors;
    rig->SetErrorCallback([&](long status) {
      // Taking the signals empties the list, so the check after playing also proves that nothing
      // was signalled after the error callback.
      EXPECT_EQ(rig.TakeSignals().back(), "Stopped");
      errors.push_back(status);
    });
    if (!duringPreRoll) rig.Start();
    rig.mAudio->SetBehaviour({.mStatus = -42});
    rig->Start();
    rig.Play(400);
    EXPECT_THAT(errors, ElementsAre(-42));
    EXPECT_THAT(rig.TakeSignals(), IsEmpty());
  }
}

TEST(RenderFailure, TheFailuresOfOneRunDoNotStopTheRetry) {
  PlayerRig rig;
  int errors = 0;
  rig->SetErrorCallback([&](long) {
    ++errors;
    // The failing status is cleared before Start, or the retry would fail in the same way.
    rig.mAudio->SetBehaviour({});
    rig->Start();
  });
  rig.mAudio->SetBehaviour({.mStatus = -42});
  rig->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.GetAudioStream().IsStreamReady(); }));
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * kBlock}));
  EXPECT_EQ(errors, 1);
}

TEST(RenderFailure, WithoutAnErrorCallbackThePlayerPlaysOn) {
  PlayerRig rig;
  rig.Start();
  rig.mAudio->SetBehaviour({.mStatus = -42});
  rig.Play(400);
  // 400 blocks are 204,800 samples, and the position may be off by one block and one sample.
  EXPECT_NEAR(rig->GetPosition(), 400 * kBlock, kBlock + 1);
}

}  // namespace
}  // namespace orvtest
