// Scrubbing, from each state of the transport.
#include "player/transport/editing.h"
#include "player/transport/scrub_window.h"

namespace orvtest {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;

// The stretch that each scrub below is expected to cover, before its fades are taken off.
constexpr long long kWindow = 2 * kSamplesPerPicture;
// The fade takes this many samples at both ends of a window, so an expected stretch starts that
// much late and ends that much early.
constexpr long long kFade = orvplayer::AudioPlaybackStream::kScrubFadeLength;

// The trace of a failing case prints these as numbers: 0 stopped, 1 paused, 2 playing.
enum class From { kStopped, kPaused, kPlaying };

// Moves the play head, and returns what is heard for it.
std::vector<Stretch> ScrubTo(PlayerRig& rig, long long position) {
  rig->SetPosition(position);
  // Blocks pulled before the stream is ready would not hold the new window. This is an EXPECT
  // because an ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(WaitUntil([&] { return rig.GetAudioStream().IsStreamReady(); }));
  return rig.Play(12).GetStretches();
}

[[nodiscard]] bool Shows(PlayerRig& rig, long long position) {
  // The division drops the remainder, so any position inside a picture counts as that picture.
  // Polling goes on, as the picture may arrive after the sound.
  return ServeUntil([&] {
    const std::vector<long long> frames = rig.TakeFrames();
    return std::ranges::count(frames, position / kSamplesPerPicture) > 0;
  });
}

class Scrub : public testing::TestWithParam<std::tuple<From, long>> {
 protected:
  PlayerRig mRig{{.mDevice = {.mOutputLatency = std::get<1>(GetParam())}, .mVideo = true}};
};

// Three states by two latencies make six runs, each with a rig of its own.
INSTANTIATE_TEST_SUITE_P(Transport, Scrub,
                         testing::Combine(testing::Values(From::kStopped, From::kPaused,
                                                          From::kPlaying),
                                          testing::Values(kShortLatency, kRestartLatency)));

TEST_P(Scrub, PlaysAndShowsEachPositionAndThenRestoresTheTransport) {
  const From from = std::get<0>(GetParam());
  mRig->EnableDisplayCallbacks(true);
  mRig->SetStartTime(2 * kSecond);
  // A speed other than 1 shows two things: upward moves play forwards in spite of it, and it is
  // back after the scrub.
  mRig->SetSpeed(-1);
  mRig->SetInputMonitoring(true);
  if (from != From::kStopped) mRig.Start();
  if (from == From::kPaused) mRig.WhileDeviceRuns([&] { mRig->Pause(); });

  mRig->StartScrubbing();
  EXPECT_FALSE(mRig->IsInputMonitoring());
  mRig->SetPosition(100'000);
  EXPECT_THAT(mRig.Play(4).GetStretches(), IsEmpty()) << "the first position is silent";
  // Each position lies above the one before, so the window runs forwards and starts at the
  // position itself.
  for (const long long position : {200'000, 205'000, 900'000}) {
    EXPECT_THAT(ScrubTo(mRig, position),
                ElementsAre(Stretch{position + kFade, position + kWindow - kFade}));
    EXPECT_TRUE(Shows(mRig, position));
  }
  // The first of these comes after 900'000, so all three are moves down. Reverse play starts at
  // the sample below the position: for 150'000 that is 149'999, and the end of the stretch lies
  // below its start.
  for (const long long position : {150'000, 145'000, 132'000}) {
    EXPECT_THAT(ScrubTo(mRig, position),
                ElementsAre(Stretch{position - 1 - kFade, position - 1 - kWindow + kFade}));
    EXPECT_TRUE(Shows(mRig, position));
  }
  // No block is pulled for this position before the scrub ends, yet the play head must stay on it.
  mRig->SetPosition(400'000);
  mRig->StopScrubbing();
  mRig.Settle();

  // Only these two are required, since the other signals depend on the state and latency of the
  // run.
  EXPECT_THAT(mRig.TakeSignals(), IsSupersetOf({"ScrubbingStarted", "ScrubbingStopped"}));
  EXPECT_EQ(mRig->GetSpeed(), -1);
  EXPECT_TRUE(mRig->IsInputMonitoring());
  EXPECT_EQ(mRig->IsPaused(), from == From::kPaused);
  EXPECT_EQ(mRig->GetPosition(), 400'000);
  if (from == From::kStopped) {
    EXPECT_FALSE(mRig.mDevice.IsRunning());
    EXPECT_FALSE(mRig.GetAudioStream().IsStreamReady());
  } else if (from == From::kPlaying) {
    ExpectSoundAtPosition(mRig);
  }
}

// A drag of the play head that ends at `position`, and its release.
void ScrubAndRelease(PlayerRig& rig, long long position) {
  rig->StartScrubbing();
  // The first position of a scrub is silent. Setting it a second earlier makes the next one a
  // forward move.
  rig->SetPosition(position - kSecond);
  ScrubTo(rig, position);
  rig->StopScrubbing();
}

// Play resumes where each scrub left the play head, in the region of the play list that holds it,
// also in one that play has left behind. A place that no region holds ends the list.
TEST(Scrubbing, PlayResumesWhereItLeftThePlayHeadInTheRegionThatHoldsIt) {
  struct Case {
    From mFrom;
    bool mHasList;
    long long mLast;
    bool mKeepsList;
  };
  // In 180 s of media, 67 s lies in the first region, 110 s in the second and 150 s in neither,
  // which drops the list.
  for (const Case& each : {
           Case{From::kPlaying, true, 67 * kSecond, true},
           Case{From::kPlaying, true, 110 * kSecond, true},
           Case{From::kPlaying, true, 150 * kSecond, false},
           Case{From::kPaused, true, 67 * kSecond, true},
           Case{From::kStopped, true, 67 * kSecond, true},
           Case{From::kPlaying, false, 67 * kSecond, false},
           Case{From::kPaused, false, 67 * kSecond, false},
       }) {
    SCOPED_TRACE(testing::Message() << "from " << static_cast<int>(each.mFrom) << ", list "
                                    << each.mHasList << ", last " << each.mLast / kSecond << " s");
    PlayerRig rig({.mSeconds = 180});
    if (each.mHasList) {
      rig->SetPlayListData(
          MakePlayList({{40 * kSecond, 70 * kSecond}, {70 * kSecond, 130 * kSecond}}));
    }
    if (each.mFrom != From::kStopped) rig.Start();
    rig.Play(20);
    for (const long long position : {60 * kSecond, 105 * kSecond, each.mLast}) {
      // The Unpause of the round before left the player playing, so each round has to pause anew.
      if (each.mFrom == From::kPaused) rig.WhileDeviceRuns([&] { rig->Pause(); });
      ScrubAndRelease(rig, position);
      // The sound may resume before the resumption returns.
      Heard resumed;
      if (each.mFrom == From::kPaused) resumed = rig.WhileDeviceRuns([&] { rig->Unpause(); });
      // 400 blocks of 512 samples last about 4.3 s at 48 kHz, enough to get from 67 s past the
      // seam at 70 s.
      resumed.Append(rig.Play(400));
      // From 67 s play crosses into the second region without a break.
      const std::vector<Stretch> heard = resumed.GetStretches();
      if (each.mFrom == From::kStopped) {
        EXPECT_THAT(heard, IsEmpty());
        EXPECT_EQ(rig->GetPosition(), position);
      } else {
        EXPECT_THAT(heard, ElementsAre(RunsForwardFrom(position))) << position / kSecond << " s";
      }
    }
    EXPECT_EQ(rig->GetPlayListData().mRegions.size(), each.mKeepsList ? 2U : 0U);
  }
}

// A scrub sets its own direction, and gives the host's speed back at the end: neither is the
// host's change of speed, which would drop the list.
TEST(Scrubbing, ABackwardMoveKeepsThePlayListOfAPausedPlayer) {
  PlayerRig rig({.mSeconds = 180});
  rig->SetPlayListData(MakePlayList({{40 * kSecond, 70 * kSecond}, {70 * kSecond, 130 * kSecond}}));
  rig.Start();
  rig.Play(20);
  rig.WhileDeviceRuns([&] { rig->Pause(); });
  rig->StartScrubbing();
  rig->SetPosition(59 * kSecond);
  // The last two are moves back: to 100 s within the second region, then to 67 s in the first.
  for (const long long position : {60 * kSecond, 105 * kSecond, 100 * kSecond, 67 * kSecond})
    ScrubTo(rig, position);
  rig->StopScrubbing();
  // Checked before the Unpause, so that the scrub alone answers for the result.
  EXPECT_EQ(rig->GetPlayListData().mRegions.size(), 2U);
  rig.WhileDeviceRuns([&] { rig->Unpause(); });
  EXPECT_THAT(rig.Play(40).GetStretches(), ElementsAre(RunsForwardFrom(67 * kSecond)));
}

TEST(Scrubbing, AStartEndsItAndPlaysFromTheStartTime) {
  PlayerRig rig;
  rig->StartScrubbing();
  rig->SetPosition(100'000);
  ScrubTo(rig, 200'000);
  rig.Start();
  EXPECT_FALSE(rig->IsScrubbing());
  // Play begins at 0 and not at 200'000. The first 128 samples are missing from the stretch
  // because the sound fades in.
  EXPECT_THAT(rig.Play(300).GetStretches(), ElementsAre(Stretch{128, 300 * kBlockSize}));
}

TEST(Scrubbing, ASlotThatEndsItDuringThePreRollLeavesNoLoopRunning) {
  PlayerRig rig;
  rig.GetAudioStream().GetStreamReadySignal().connect([&](const auto&) { rig->StopScrubbing(); });
  rig->StartScrubbing();
  rig->SetPosition(100'000);
  rig->SetPosition(200'000);
  // Only the slot calls StopScrubbing in this test, so it has run by the time SetPosition returns.
  EXPECT_FALSE(rig->IsScrubbing());
  rig->StopSynchronous(true, true);  // Would wait for such a loop.
}

TEST(Scrubbing, OneThatIsOverWithinACycleOfTheLoopStillMovesTheSound) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  rig->StartScrubbing();
  // No block is pulled between the start and the end of this scrub, and its one position is the
  // silent first.
  rig->SetPosition(20 * kSecond);
  rig->StopScrubbing();
  ExpectSoundAtPosition(rig);
  EXPECT_GT(rig->GetPosition(), 20 * kSecond);
}

TEST(Scrubbing, RightAfterAnUnpauseThatRestartsItPlaysOnWhenOver) {
  PlayerRig rig({.mDevice = {.mOutputLatency = kRestartLatency}});
  rig.Start();
  rig.Play(4);
  rig->Pause();
  rig->Unpause();
  // Nothing settles after the Unpause, so the scrub begins while the restart may still be under
  // way.
  rig->StartScrubbing();
  rig->SetPosition(20 * kSecond);
  rig->SetPosition(21 * kSecond);
  rig->StopScrubbing();
  rig.Settle();
  // Both are asked, since a player paused in place still reports that it is playing.
  EXPECT_TRUE(rig->IsPlaying() && !rig->IsPaused());
  ExpectSoundAtPosition(rig);
}

// Play goes on from the play head after a scrub in place, a jump that fades as any other, also
// from a window that the end of the scrub cuts short.
TEST(Scrubbing, PlayAfterAScrubInPlaceFadesIn) {
  PlayerRig rig;
  rig.Start();
  rig.Play(8);
  rig->StartScrubbing();
  rig->SetPosition(20 * kSecond);
  rig.Play(6);
  rig->SetPosition(20 * kSecond + 4000);
  const Heard window = rig.Play(6);
  rig->StopScrubbing();
  // The last two samples of the window go in front of the resumed sound, so that a cut at the seam
  // between them would be found too.
  std::vector<float> heard(window.mChannels.at(0).end() - 2, window.mChannels.at(0).end());
  std::ranges::copy(rig.Play(20).mChannels.at(0), std::back_inserter(heard));
  EXPECT_TRUE(rig->IsPlaying());
  EXPECT_THAT(FindHardCuts(heard), IsEmpty());
}

TEST(Scrubbing, AFrameRateThatIsNotPositiveIsSilent) {
  PlayerRig rig;
  // Otherwise the first rate would pass merely because a first position is silent.
  rig->SetDontScrubOnFirstSetPosCallWhenScrubbing(false);
  rig->StartScrubbing();
  long long position = 0;
  // NaN needs its own case: every ordered comparison with it is false, so a test for `rate <= 0`
  // would let it through.
  for (const double rate : {0.0, -25.0, std::nan("")}) {
    orvplayer::Player::SetScrubbingFrameRate(rate);
    EXPECT_THAT(ScrubTo(rig, position += 100'000), IsEmpty()) << rate;
  }
  // The rate is set without a player and outlives this rig, so a positive one must be back before
  // other tests scrub.
  orvplayer::Player::SetScrubbingFrameRate(12.5);
  EXPECT_EQ(ScrubTo(rig, 500'000).size(), 1U);
}

TEST(ScrubWindow, StaysWithinTheMedia) {
  struct Case {
    long long mPosition;
    float mSpeed;
    Stretch mWindow;
  };
  // A window that sticks out is shifted, not cut: 9500 to 10'500 becomes 9000 to 10'000, and in
  // reverse -700 to 300 becomes 0 to 1000.
  for (const Case& each : {Case{5000, 1, {5000, 6000}}, Case{9500, 1, {9000, 10'000}},
                           Case{5000, -1, {4000, 5000}}, Case{300, -1, {0, 1000}}}) {
    const auto window =
        orvplayer::FitScrubWindow(each.mPosition, each.mPosition + 1000, 10'000, each.mSpeed);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((Stretch{window.mStart, window.mEnd}), each.mWindow);
    // Play starts at the edge it moves away from, so a shift moves the position too: 9500 becomes
    // 9000, and 300 in reverse becomes 1000.
    EXPECT_EQ(window.mPosition, each.mSpeed > 0 ? window.mStart : window.mEnd);
  }
  EXPECT_EQ(orvplayer::ScrubWindowLength(44100, 1024.0 / 44100), 1024);
  // 1000 * 1024 / 44100 is only about 23 samples, and the length comes out as 128 instead.
  EXPECT_EQ(orvplayer::ScrubWindowLength(1000, 1024.0 / 44100), 128);
}

}  // namespace
}  // namespace orvtest
