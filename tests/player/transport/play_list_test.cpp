// Play lists, as they are heard.
#include "player/transport/editing.h"

namespace orvtest {
namespace {

using testing::Contains;
using testing::ElementsAre;

// They go back and forth, and the last lies inside the first.
constexpr Stretch kFirst{200'000, 260'000};
constexpr Stretch kRepeated{20'000, 45'000};
// A position in here also lies in kFirst, so the position alone doesn't tell which region is
// playing.
constexpr Stretch kLast{210'000, 240'000};

class PlayList : public testing::TestWithParam<long> {
 protected:
  // Looping goes back to the second region, so kFirst is heard only once. The signals of the start
  // are thrown away, and a test sees only those that follow.
  void Start(int passesOfLast) {
    mRig->SetPlayListData(MakePlayList({{kFirst.mFirst, kFirst.mEnd},
                                        {kRepeated.mFirst, kRepeated.mEnd, 3},
                                        {kLast.mFirst, kLast.mEnd, passesOfLast}},
                                       /*loopRegion=*/1));
    mRig.Start();
    mRig.TakeSignals();
  }

  PlayerRig mRig{{.mDevice = {.mOutputLatency = GetParam()}, .mVideo = true}};
};

INSTANTIATE_TEST_SUITE_P(Latency, PlayList, testing::Values(kShortLatency, kRestartLatency),
                         testing::PrintToStringParamName());

TEST_P(PlayList, PlaysEachRegionItsNumberOfTimesAndStopsAfterTheLast) {
  // A region with 0 passes still plays once, just as with 1.
  for (const int passes : {0, 2}) {
    Start(passes);
    std::vector<Stretch> heard = mRig.Play(1000).GetStretches();
    std::vector expected{kFirst, kRepeated, kRepeated, kRepeated, kLast};
    if (passes == 2) {
      expected.push_back(kLast);
      expected[0].mFirst += 128;  // The run before ended in a fade, so this one ramps in.
    }
    EXPECT_EQ(heard, expected);
    // The position stays at the end of the last region, although that lies below the end of the
    // first.
    EXPECT_EQ(mRig->GetPosition(), kLast.mEnd);
    EXPECT_THAT(mRig.TakeSignals(),
                ElementsAre("Streaming(false)", "Stopped", "PlayRegionsCleared"));
    // With the list gone, the range is the whole media again.
    EXPECT_EQ(mRig->GetEndTime(), 60 * kSecond);
  }
}

// The list goes, and the restart that that takes has the seek widen the range as any seek during
// play does: play in reverse then runs down to the start of the media.
TEST_P(PlayList, ASeekOutOfItBelowTheRangeWidensTheRange) {
  mRig->SetPlayRange(150'000, 300'000);
  mRig->SetStartTime(150'000);
  mRig->SetStopAtEndTime(true);
  mRig->SetPlayListData(MakePlayList({{kFirst.mFirst, kFirst.mEnd}, {kLast.mFirst, kLast.mEnd}}));
  mRig.Start();
  mRig.Play(20);
  // Below the range's start of 150,000 and outside both regions, so the seek has to drop the list
  // and widen the range.
  mRig->SetPosition(20'000);
  mRig.Settle();
  EXPECT_EQ(mRig->GetLoopBackTime(), 0);
  mRig->SetSpeed(-1);
  // 200 blocks are 102,400 samples, far more than the 20,000 or so down to the start.
  mRig.Play(200);
  EXPECT_TRUE(mRig->IsStopped());
  EXPECT_EQ(mRig->GetPosition(), 0);
}

TEST_P(PlayList, ARegionAsLongAsABlockEndsAfterItsPasses) {
  // The seams lie as close together as the blocks do, so a pass must not be lost or counted twice
  // when each block brings a new one.
  constexpr Stretch kShort{100'000, 100'000 + kBlockSize};
  mRig->SetPlayListData(MakePlayList(
      {{kFirst.mFirst, kFirst.mEnd}, {kShort.mFirst, kShort.mEnd, 3}, {kLast.mFirst, kLast.mEnd}}));
  mRig.Start();
  EXPECT_EQ(mRig.Play(1000).GetStretches(), (std::vector{kFirst, kShort, kShort, kShort, kLast}));
  EXPECT_EQ(mRig->GetPosition(), kLast.mEnd);
}

TEST_P(PlayList, LoopingGoesOnAtTheLoopRegion) {
  mRig->SetLooping(true);
  Start(1);
  // 540 blocks are 276,480 samples. The first round takes 165,000 and the second, without kFirst,
  // 105,000, which leaves 6480 for the start of a third.
  EXPECT_THAT(mRig.Play(540).GetStretches(),
              ElementsAre(kFirst, kRepeated, kRepeated, kRepeated, kLast, kRepeated, kRepeated,
                          kRepeated, kLast, RunsForwardFrom(kRepeated.mFirst)));
  EXPECT_TRUE(mRig->IsPlaying());
}

TEST_P(PlayList, APauseKeepsThePlaceAndThePassesPlayed) {
  Start(1);
  // 102,400 samples are kFirst, one pass of kRepeated and 17,400 of the second. Less either
  // latency, the clock is in that second pass too.
  mRig.Play(200);
  mRig->Pause();
  const long long position = mRig->GetPosition();
  ASSERT_THAT(position, IsWithin(kRepeated.mFirst, kRepeated.mEnd));
  mRig->Unpause();
  EXPECT_THAT(mRig.Play(1000).GetStretches(),
              ElementsAre(RunsForwardFrom(position), kRepeated, kLast));
}

TEST_P(PlayList, ANewListKeepsThePositionWhereItCanAndElseMovesOn) {
  Start(1);
  mRig.Play(40);
  const long long position = mRig->GetPosition();
  // Play has reached about 215,000 to 218,000, which the new first region holds, so it goes on
  // from there up to 250,000.
  mRig->SetPlayListData(MakePlayList({{190'000, 250'000}, {500'000, 600'000}}));
  EXPECT_THAT(mRig.Play(100).GetStretches(),
              ElementsAre(RunsForwardFrom(position), RunsForwardFrom(500'000)));

  // No region here holds the position, somewhat above 500,000. Play moves to the next one ahead of
  // it, not to the first in the list.
  mRig->SetPlayListData(MakePlayList({{0, 9000}, {10'000, 20'000}, {700'000, 720'000}}));
  EXPECT_THAT(mRig.Play(1000).GetStretches(), ElementsAre(RunsForwardFrom(700'000)));
  EXPECT_EQ(mRig->GetPosition(), 720'000);
}

TEST_P(PlayList, OnceClearedPlayRunsStraightOn) {
  Start(1);
  mRig->SetPlayRange(0, 9);
  // The video counts 25 units a second, so 200,000 samples are 104.17 of them, cut to 104. The new
  // range has left the list's regions as they were.
  EXPECT_EQ(mRig->GetVideoPlaybackStream()->CopyPlayListData().mRegions[0].mStart, 104);
  mRig.Play(40);
  const long long position = mRig->GetPosition();
  mRig->ClearPlayListRegions();
  // 102,400 samples lead well past 260,000, where kFirst would have ended, and past the range's
  // end of 9, without a seam.
  EXPECT_THAT(mRig.Play(200).GetStretches(), ElementsAre(RunsForwardFrom(position)));
  EXPECT_THAT(mRig.TakeSignals(),
              ElementsAre("Streaming(false)", "PlayRegionsCleared", "Streaming(true)"));
}

TEST_P(PlayList, LoopingSwitchedOnAfterTheLastSampleWasRenderedStillGoesRound) {
  mRig->SetPlayListData(MakePlayList({{kRepeated.mFirst, kRepeated.mEnd}, {0, 15'000}}));
  mRig.Start();
  // 80 blocks are 40,960 samples and the list has 40,000, so all of it is rendered. With the
  // latency, its end is not yet heard, and play can still go round.
  ASSERT_GE(mRig.Play(80).GetStretches().back().mEnd, 15'000);
  mRig->SetLooping(true);
  EXPECT_THAT(mRig.Play(100).GetStretches(), Contains(kRepeated));
  EXPECT_THAT(mRig.TakeSignals(), testing::Not(Contains("Stopped")));
}

TEST_P(PlayList, AnEmptyListGoesOnFromTheRegionHeardNotTheOneRendered) {
  Start(1);
  // 119 blocks are 60,928 samples: 928 of kRepeated are rendered, but both latencies are longer
  // than that, so kFirst is still what is heard.
  ASSERT_THAT(mRig.Play(119).GetStretches(),
              ElementsAre(kFirst, RunsForwardFrom(kRepeated.mFirst)));
  mRig->SetPlayListData({});
  mRig.Play(10);
  ExpectSoundAtPosition(mRig);
  // Going on from kFirst leads past 260,000. Going on from the region rendered would leave the
  // position not far above 20,000.
  EXPECT_GT(mRig->GetPosition(), kFirst.mEnd);
}

TEST_P(PlayList, AValueEqualToTheOneSetLastLeavesItAlone) {
  Start(1);
  mRig.Play(10);
  mRig->SetLooping(true);
  mRig->SetSpeed(1);
  // Gives a restart that either call might have caused the time to finish, so that a list lost in
  // it would be missed below.
  mRig.Settle();
  EXPECT_FALSE(mRig->GetPlayListData().mRegions.empty());
}

// The region that holds the new position next in the list plays on from there, or else the first
// that holds it, behind the one paused in.
TEST_P(PlayList, ASeekOrAScrubWhilePausedResumesThere) {
  using testing::AllOf;
  using testing::Field;
  // Lies in kFirst as well as in kLast. The pause is in kRepeated, so kLast is the next in the
  // list to hold it.
  constexpr long long kAhead = kLast.mFirst + 5000;
  // Lies beyond the end of kLast, so only kFirst holds it, and play has to go back in the list.
  constexpr long long kBehind = kFirst.mEnd - 5000;
  for (const bool scrubs : {false, true}) {
    for (const long long target : {kAhead, kBehind}) {
      SCOPED_TRACE(testing::Message() << "scrubs " << scrubs << ", to " << target);
      Start(1);
      mRig.Play(200);
      mRig.WhileDeviceRuns([&] { mRig->Pause(); });
      if (scrubs) mRig->StartScrubbing();
      mRig->SetPosition(target);
      if (scrubs) mRig->StopScrubbing();
      mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
      const std::vector<Stretch> heard = mRig.Play(400).GetStretches();
      if (target == kAhead) {
        EXPECT_THAT(heard,
                    ElementsAre(AllOf(RunsForwardFrom(target), Field(&Stretch::mEnd, kLast.mEnd))));
      } else {
        EXPECT_THAT(heard,
                    ElementsAre(AllOf(RunsForwardFrom(target), Field(&Stretch::mEnd, kFirst.mEnd)),
                                kRepeated, kRepeated, kRepeated, kLast));
      }
      mRig->StopSynchronous(true, true);
    }
  }
}

TEST_P(PlayList, ASeekDuringARestartClearsItAsDuringPlay) {
  Start(1);
  mRig.Play(10);
  mRig->SetPlayListData(MakePlayList({{190'000, 250'000}, {500'000, 600'000}}));
  // Comes right after the new list, with no block played in between, so the restart for that list
  // is still under way.
  mRig->SetPosition(30 * kSecond);
  EXPECT_THAT(mRig.Play(20).GetStretches(), ElementsAre(RunsForwardFrom(30 * kSecond)));
  EXPECT_TRUE(mRig->GetPlayListData().mRegions.empty());
}

TEST_P(PlayList, ASeekClearsIt) {
  Start(1);
  mRig.Play(10);
  mRig->SetPosition(30 * kSecond);
  // A little of the old region may be heard before the jump, so the new stretch need not be the
  // only one.
  EXPECT_THAT(mRig.Play(20).GetStretches(), Contains(RunsForwardFrom(30 * kSecond)));
  EXPECT_TRUE(mRig->GetPlayListData().mRegions.empty());
  // A seek during play doesn't count as a new start for the host.
  EXPECT_THAT(mRig.TakeSignals(), testing::Not(Contains("Started")));
}

}  // namespace
}  // namespace orvtest

namespace orvtest {
namespace {
// At the end of its last region a list that does not loop goes on to silence, at any speed: the
// samples after its last one fade toward silence from where it ended.
TEST(PlayListEnd, TheLastRegionEndsInSilence) {
  for (const float speed : {1.0F, 0.7F, 1.43F, 2.5F}) {
    SCOPED_TRACE(speed);
    PlayerRig rig;
    rig->SetSpeed(speed);
    rig->SetPlayListData(MakePlayList({{200'000, 203'000}, {210'000, 212'000}}));
    rig.Start();
    const std::vector<float> heard = rig.Play(100).mChannels[0];
    // Samples carry their position as their value. At speed 2.5 they lie 2.5 apart, so some fall
    // within the last 10 before 212,000, and the first region, which ends at 203,000, can't match.
    const auto last = std::ranges::find_if(heard, [](float sample) { return sample > 211'990; });
    ASSERT_NE(last, heard.end());
    const auto after =
        std::ranges::find_if(last, heard.end(), [](float s) { return s <= 211'990; });
    // Looks for two neighbours of which the second is greater. A fade only falls or stays level,
    // so a rise would be sound from beyond the end.
    const auto rises = std::adjacent_find(after, heard.end(), std::less<>());
    // The message is built only on failure, so `rises` is not dereferenced when it is the end.
    EXPECT_EQ(rises, heard.end()) << "after the end, at " << rises - after << ": " << *rises;
  }
}
}  // namespace
}  // namespace orvtest
