// Position, range, looping and speed, changed during play.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <span>

#include "player/transport/editing.h"
#include "support/stream_access.h"

namespace orvtest {
namespace {

using orvplayer::Player;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

class Changes : public testing::TestWithParam<long> {
 protected:
  Changes() {
    mRig->SetStartTime(10 * kSecond);
    mRig.Start();
    mRig.Play(20);
    mRig.TakeSignals();
  }

  // Both streams take a change up on threads of their own.
  [[nodiscard]] bool StreamsReach(const std::function<bool(orvplayer::PlaybackStream&)>& state) {
    mRig.Settle();
    return ServeUntil([&] {
      return state(*mRig->GetMasterPlaybackStream()) && state(*mRig->GetVideoPlaybackStream());
    });
  }

  bool Restarts() const { return GetParam() == kRestartLatency; }

  PlayerRig mRig{{.mDevice = {.mOutputLatency = GetParam()}, .mVideo = true}};
};

INSTANTIATE_TEST_SUITE_P(Latency, Changes, testing::Values(0L, kShortLatency, kRestartLatency),
                         testing::PrintToStringParamName());

TEST_P(Changes, ASeekIsHeardAndTheHostSeesNoStop) {
  for (const long long target : {30 * kSecond, 30 * kSecond + 9000, 2 * kSecond}) {
    mRig->SetPosition(target);
    EXPECT_THAT(mRig.Play(10).GetStretches(), Contains(RunsForwardFrom(target)));
    ExpectSoundAtPosition(mRig);
    const PlayerRig::Names restart{"Streaming(false)", "Streaming(true)"};
    EXPECT_EQ(mRig.TakeSignals(), Restarts() ? restart : PlayerRig::Names());
  }
}

TEST_P(Changes, ATurnGoesBackFromThePositionHeardAndPlaysOnWithoutAGap) {
  const long long turn = mRig->GetPosition();
  mRig->SetSpeed(-1);
  const std::vector<Stretch> stretches = mRig.Play(250).GetStretches();
  ASSERT_THAT(stretches, Not(IsEmpty()));
  EXPECT_THAT(stretches.back().mFirst, IsWithin(turn - kJumpLoss - 1, turn));
  EXPECT_LT(stretches.back().mEnd, turn - 240 * kBlockSize);
  ExpectSoundAtPosition(mRig);
}

// A turn or a seek is a jump in the sound, which fades over it as over a miss, also by a restart
// and with a play list, whose seeks restart.
TEST(Jump, EveryJumpInTheSoundDuringPlayIsFaded) {
  const std::function<void(Player&)> turns[] = {
      [](Player& player) { player.SetSpeed(2); },  // No jump.
      [](Player& player) { player.SetSpeed(-1); },
      [](Player& player) { player.SetSpeed(1); },
  };
  const std::function<void(Player&)> seeks[] = {
      [](Player& player) { player.SetPosition(30 * kSecond); },
      [](Player& player) { player.SetPosition(20 * kSecond); },
  };
  for (const long latency : {0L, kShortLatency, kRestartLatency}) {
    for (const bool list : {false, true}) {
      PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
      // A change of speed clears the list, and restarts.
      if (list) rig->SetPlayListData(MakePlayList({{10 * kSecond, 50 * kSecond}}));
      rig->SetStartTime(10 * kSecond);
      rig.Start();
      using Gestures = std::span<const std::function<void(Player&)>>;
      for (const Gestures changes : {Gestures(seeks), Gestures(turns)}) {
        for (const auto& change : changes) {
          SCOPED_TRACE(testing::Message() << "latency " << latency << ", change "
                                          << &change - changes.data() << (list ? ", list" : ""));
          Heard heard = rig.Play(4);
          change(*rig.mPlayer);
          heard.Append(rig.Play(40));
          EXPECT_THAT(FindHardCuts(heard.mChannels.at(0)), IsEmpty());
        }
      }
    }
  }
}

TEST_P(Changes, TheSpeedSetsThePaceOfSoundAndClock) {
  for (const float speed : {2.0F, 0.5F}) {
    mRig->SetSpeed(speed);
    mRig.Play(20);
    const long long before = mRig->GetPosition();
    const std::vector<float> heard = mRig.Play(40).mChannels[0];
    const float expected = speed * 40 * kBlockSize;
    EXPECT_NEAR(mRig->GetPosition() - before, expected, 4);
    EXPECT_NEAR(heard.back() - heard.front(), expected, 4);
    const float audible = heard.back() - speed * static_cast<float>(GetParam());
    EXPECT_NEAR(audible, static_cast<float>(mRig->GetPosition()),
                std::max(speed, 1.0F) * kBlockSize + 2);
  }
}

// A hand on a slider: sixty changes a second, each a little faster than the last.
TEST_P(Changes, ASpeedSliderKeepsItsPaceAndRepeatsNothing) {
  const long long before = mRig->GetPosition();
  double expected = 0;
  std::vector<float> heard;
  for (int change = 0; change < 180; ++change) {
    const float speed = 1 + static_cast<float>(change % 20) / 40;
    const long blocks = 1 + change % 2;
    mRig->SetSpeed(speed);
    const std::vector<float> played = mRig.Play(blocks).mChannels[0];
    heard.insert(heard.end(), played.begin(), played.end());
    expected += speed * static_cast<double>(blocks * kBlockSize);
  }
  EXPECT_NEAR(static_cast<double>(mRig->GetPosition() - before), expected, expected / 20);
  EXPECT_NEAR(heard.back() - heard.front(), expected, expected / 20);
  // A change of pace may move the resampler's phase by a fraction of a sample, no more.
  const auto back = std::ranges::adjacent_find(heard, [](float a, float b) { return b < a - 1; });
  EXPECT_EQ(back, heard.end()) << "a stretch was heard twice, from " << *back;
  mRig->SetSpeed(1);
  ExpectSoundAtPosition(mRig);
}

TEST_P(Changes, ASeekRightAfterASpeedChangeIsNotLost) {
  mRig->SetSpeed(-1);
  mRig->SetPosition(40 * kSecond);
  ExpectSoundAtPosition(mRig);
  EXPECT_THAT(mRig->GetPosition(), IsWithin(39 * kSecond, 40 * kSecond));
}

TEST_P(Changes, ALoopSetDuringPlayIsSeamless) {
  constexpr long long kFirst = 9 * kSecond;
  constexpr long long kEnd = 11 * kSecond;
  mRig->SetPlayRange(kFirst, kEnd);
  mRig->SetLooping(true);
  ASSERT_TRUE(StreamsReach([](auto& stream) { return stream.IsLooping(); }));
  EXPECT_THAT(mRig.TakeSignals(), ElementsAre("PlayRange(432000,528000)", "LoopingChanged"));
  EXPECT_THAT(mRig.Play(300).GetStretches(),
              ElementsAre(Stretch{10 * kSecond + 20 * kBlockSize, kEnd}, Stretch{kFirst, kEnd},
                          testing::Field(&Stretch::mFirst, kFirst)));
}

// A hand on a handle of the loop, sixty moves a second, while the loop goes round.
TEST_P(Changes, DraggingALoopsHandleWrapsOnceAPassAndKeepsThePace) {
  constexpr long long kMove = 160;
  constexpr long long kStart = 9 * kSecond;
  constexpr long long kEnd = 11 * kSecond;
  const struct {
    float mSpeed;
    bool mDragsStart;
  } cases[] = {{1, true}, {1, false}, {-1, true}, {-1, false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    mRig->StopSynchronous(true, true);
    mRig->SetSpeed(each.mSpeed);
    mRig->Start(10 * kSecond, kEnd, kStart, true);
    mRig.Settle();
    std::vector<float> heard;
    long long played = 0;
    for (long long change = 0; change < 300; ++change) {
      const long long moved = change * kMove;
      mRig->SetPlayRange(kStart - (each.mDragsStart ? moved : 0),
                         kEnd + (each.mDragsStart ? 0 : moved));
      const long blocks = 1 + change % 2;
      const std::vector<float> samples = mRig.Play(blocks).mChannels[0];
      heard.insert(heard.end(), samples.begin(), samples.end());
      played += blocks * kBlockSize;
    }

    // Forward play runs from the loop's start to its end, reverse play from its end down to its
    // start, wherever the handle was then.
    const bool forward = each.mSpeed > 0;
    const auto loopStart = IsWithin(kStart - (each.mDragsStart ? kSecond : 0), kStart);
    const auto loopEnd = IsWithin(kEnd, kEnd + (each.mDragsStart ? 0 : kSecond));
    const std::vector<Stretch> stretches = FindStretches(heard);
    ASSERT_THAT(stretches.size(), IsWithin(3U, 4U)) << testing::PrintToString(stretches);
    long long length = 0;
    for (std::size_t index = 0; index < stretches.size(); ++index) {
      const long long from = stretches[index].mFirst + (forward ? 0 : 1);
      const long long to = stretches[index].mEnd + (forward ? 0 : 1);
      length += std::abs(to - from);
      if (index > 0) {
        EXPECT_THAT(from, forward ? loopStart : loopEnd);
      }
      if (index + 1 < stretches.size()) {
        EXPECT_THAT(to, forward ? loopEnd : loopStart);
      }
    }
    EXPECT_NEAR(static_cast<double>(length), static_cast<double>(played), played / 20.0);
  }
}

// A handle released just before the clock reaches the seam, when the audio has gone round already:
// the change waits for the clock to cross, and the next pass plays by it.
TEST_P(Changes, ALoopsHandleMovedRightBeforeTheSeamTakesEffectOnTheNextPass) {
  constexpr long long kStart = 9 * kSecond;
  constexpr long long kEnd = 11 * kSecond;
  constexpr long long kMove = kSecond / 4;
  constexpr long long kNearSeam = kSecond / 40;
  for (const float speed : {1.0F, -1.0F}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed);
    const bool forward = speed > 0;
    mRig->StopSynchronous(true, true);
    mRig->SetSpeed(speed);
    mRig->Start(10 * kSecond, kEnd, kStart, true);
    mRig.Settle();
    long long start = kStart;
    long long end = kEnd;
    for (int move = 0; move < 3; ++move) {
      ASSERT_TRUE(ServeUntil([&] {
        mRig.Play(1);
        const long long position = mRig->GetPosition();
        return forward ? position >= end - kNearSeam : position <= start + kNearSeam;
      }));
      forward ? mRig->SetEndTime(end += kMove) : mRig->SetLoopBackTime(start -= kMove);
      // Round this seam, and once more by the new handle.
      const std::vector<Stretch> stretches =
          mRig.Play(2 * (end - start) / kBlockSize).GetStretches();
      ASSERT_GE(stretches.size(), 2U) << testing::PrintToString(stretches);
      const Stretch pass = forward ? Stretch{start, end} : Stretch{end - 1, start - 1};
      ASSERT_EQ(stretches[1], pass) << testing::PrintToString(stretches);
    }
  }
}

// The audio has gone round to a place that the new loop leaves out: play goes on in the new loop
// once the clock has gone round, past the old seam where the loop now goes on there, and round the
// new loop where it does not.
TEST_P(Changes, AHandleMovedAtTheSeamPastWhereTheAudioWentTakesPlayIntoTheNewLoop) {
  constexpr long long kStart = 9 * kSecond;
  constexpr long long kEnd = 11 * kSecond;
  constexpr long long kMove = kSecond / 4;
  constexpr long long kNearSeam = kSecond / 40;
  for (const auto& [speed, both] :
       {std::pair{1.0F, true}, {-1.93F, true}, {1.0F, false}, {-1.0F, false}}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed << (both ? ", both handles" : ""));
    const bool forward = speed > 0;
    mRig->StopSynchronous(true, true);
    mRig->SetSpeed(speed);
    mRig->Start(10 * kSecond, kEnd, kStart, true);
    mRig.Settle();
    ASSERT_TRUE(ServeUntil([&] {
      mRig.Play(1);
      const long long position = mRig->GetPosition();
      return forward ? position >= kEnd - kNearSeam : position <= kStart + kNearSeam;
    }));
    // The handle that the audio went round to moves past it; the other one moves on too, or stays.
    const long long start = forward ? kStart + kMove : kStart - (both ? kMove : 0);
    const long long end = forward ? kEnd + (both ? kMove : 0) : kEnd - kMove;
    mRig->SetPlayRange(start, end);
    // The clock goes round within the output latency, and the audio follows it within as much. The
    // device plays several blocks between two cycles of the player's loop.
    std::vector<long long> positions;
    for (int blocks = 0; blocks < 48; blocks += 8) {
      mRig.Play(8);
      positions.push_back(mRig->GetPosition());
    }
    EXPECT_THAT(positions, Each(IsWithin(start, end)));
    mRig.Play(24);
    const std::vector<float> heard = mRig.Play(8).mChannels.at(0);
    EXPECT_THAT(heard, Each(IsWithin(static_cast<float>(start - 2), static_cast<float>(end + 1))));
    const float audible = heard.back() - speed * static_cast<float>(GetParam());
    EXPECT_NEAR(audible, static_cast<float>(mRig.GetSettledPosition()),
                std::abs(speed) * kBlockSize + 2);
  }
}

// A seek or a turn that follows brings the audio back to the clock, which has not gone round: the
// loop's change applies from there, and play goes on from where it was asked to.
TEST(ChangesAtTheSeam, ASeekOrATurnRightAfterAHandleMovedGoesOnFromThere) {
  constexpr long long kStart = 9 * kSecond;
  constexpr long long kEnd = 11 * kSecond;
  constexpr long long kReach = 40 * kBlockSize;
  for (const bool seeks : {true, false}) {
    SCOPED_TRACE(seeks ? "a seek" : "a turn");
    PlayerRig rig({.mDevice = {.mOutputLatency = kShortLatency}});
    rig->Start(10 * kSecond, kEnd, kStart, true);
    rig.Settle();
    ASSERT_TRUE(ServeUntil([&] {
      rig.Play(1);
      return rig->GetPosition() >= kEnd - kSecond / 40;
    }));
    // The seek is to a place in the old loop; the change waits for the seam.
    const long long from = seeks ? kStart + kSecond / 5 : rig->GetPosition();
    if (seeks) {
      rig->SetPlayRange(kStart + kSecond / 2, kEnd + kSecond / 2);
      rig->SetPosition(from);
    } else {
      rig->SetPlayRange(kStart - kSecond, kEnd - kSecond / 2);
      rig->SetSpeed(-1);
    }
    rig.Play(30);
    EXPECT_THAT(rig->GetPosition(),
                seeks ? IsWithin(from, from + kReach) : IsWithin(from - kReach, from));
  }
}

// The host has been told of the new end, so a stop before the clock reaches the seam keeps it.
TEST_P(Changes, AStopRightAfterAHandleMovedAtTheSeamKeepsTheNewEnd) {
  constexpr long long kEnd = 11 * kSecond;
  constexpr long long kNewEnd = kEnd + kSecond / 4;
  mRig->StopSynchronous(true, true);
  mRig->Start(10 * kSecond, kEnd, 9 * kSecond, true);
  mRig.Settle();
  ASSERT_TRUE(ServeUntil([&] {
    mRig.Play(1);
    return mRig->GetPosition() >= kEnd - kSecond / 40;
  }));
  mRig->SetEndTime(kNewEnd);
  mRig.Settle();
  mRig->StopSynchronous(true, true);
  EXPECT_EQ(mRig->GetEndTime(), kNewEnd);
}

// The seek may be a restart that the host cannot see, and the pause must not be lost to it. A pause
// in place holds after what the device played of the new place meanwhile, silent or not; one that
// waits for a restart holds at the position.
TEST_P(Changes, APauseRightAfterASeekHoldsThere) {
  mRig->SetPosition(30 * kSecond);
  const Heard whilePausing = mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig.Settle();
  EXPECT_TRUE(mRig->IsPaused());
  const long long paused =
      mRig->IsPlaying() ? mRig.GetAudioStream().GetCurrentRenderPosition() : mRig->GetPosition();
  const auto played =
      static_cast<long long>(whilePausing.mChannels.empty() ? 0 : whilePausing.mChannels[0].size());
  EXPECT_THAT(paused, IsWithin(30 * kSecond, 30 * kSecond + played));
  EXPECT_THAT(mRig.Play(20).GetStretches(), IsEmpty());
  // The device plays on while Unpause waits for it.
  std::vector<Stretch> heard = mRig.WhileDeviceRuns([&] { mRig->Unpause(); }).GetStretches();
  std::ranges::copy(mRig.Play(20).GetStretches(), std::back_inserter(heard));
  EXPECT_THAT(heard, Contains(RunsForwardFrom(paused)));
}

TEST_P(Changes, ASeekOutsideTheRangeWidensItButNotOutsideALoop) {
  mRig->SetPlayRange(9 * kSecond, 20 * kSecond);
  mRig->SetLooping(true);
  mRig->SetPosition(30 * kSecond);
  ExpectSoundAtPosition(mRig);
  EXPECT_THAT(mRig->GetPosition(), IsWithin(9 * kSecond, 11 * kSecond));

  mRig->SetLooping(false);
  mRig->SetPosition(30 * kSecond);
  ExpectSoundAtPosition(mRig);
  EXPECT_THAT(mRig->GetPosition(), IsWithin(30 * kSecond, 31 * kSecond));
  EXPECT_EQ(mRig->GetEndTime(), 60 * kSecond);
}

TEST_P(Changes, SoundThatHadRunOutRejoinsTheClockWhenTheEndMoves) {
  constexpr long long kEnd = 11 * kSecond;
  mRig->SetEndTime(kEnd);
  EXPECT_EQ(mRig.Play(300).GetStretches().back().mEnd, kEnd);
  mRig->SetEndTime(20 * kSecond);
  ExpectSoundAtPosition(mRig);
  EXPECT_GT(mRig->GetPosition(), 13 * kSecond);
}

// Holds up a stream's commands on the stream's own thread, as a preemption of that thread while it
// runs them does. The device plays on meanwhile, and finds their dispatch taken.
class HeldCommands {
 public:
  explicit HeldCommands(orvplayer::Playable& stream) {
    stream.QueueCommand([state = mState] {
      state->mHeld = true;
      state->mReleased.Wait(orvcore::threads::Gate::kWaitForever);
    });
    EXPECT_TRUE(WaitUntil([this] { return mState->mHeld.load(); }));
  }
  HeldCommands(const HeldCommands&) = delete;
  HeldCommands& operator=(const HeldCommands&) = delete;
  ~HeldCommands() { mState->mReleased.Open(); }

 private:
  struct State {
    std::atomic<bool> mHeld{false};
    orvcore::threads::Gate mReleased{false};
  };
  const std::shared_ptr<State> mState = std::make_shared<State>();
};

// Makes a change during play, and has the device play `blocks` before the audio stream may take it
// up. Let go, the stream's thread takes it up when it next runs, which under load may be a while.
// Returns what the device played meanwhile.
Heard ChangeLate(PlayerRig& rig, const std::function<void()>& change, long blocks) {
  Heard heard;
  if (blocks == 0) {
    change();
    return heard;
  }
  orvplayer::AudioPlaybackStream& stream = rig.GetAudioStream();
  {
    const HeldCommands held(stream);
    change();
    rig.Settle();
    for (long block = 0; block < blocks; ++block) heard.Append(rig.mDevice.Pull());
  }
  EXPECT_TRUE(WaitUntil([&] { return !stream.HasUnfinishedCommands(); }));
  return heard;
}

// With a latency the audio has wrapped or run out by then, and the clock has not. The stream may
// take the change up only blocks later, and by then audio that was short of the edge when the loop
// took the change has wrapped or run out all the same.
TEST_P(Changes, AChangeAtTheEdgeOfTheRangeKeepsSoundAndClockTogether) {
  constexpr long long kMiddle = 10 * kSecond;
  constexpr long kBlocksToEdge = 50;
  constexpr long long kReach = kBlocksToEdge * kBlockSize - 100;
  const auto laterEnd = [](Player& player) { player.SetEndTime(60 * kSecond); };
  const auto earlierStart = [](Player& player) { player.SetLoopBackTime(0); };
  const auto loop = [](Player& player) { player.SetLooping(true); };
  const struct {
    float mSpeed;
    bool mLooping;
    void (*mChange)(Player&);
  } cases[] = {{1, true, laterEnd}, {1, true, earlierStart},  {1, false, laterEnd},
               {1, false, loop},    {-1, true, earlierStart}, {-1, false, earlierStart},
               {-1, false, loop}};
  for (const long blocksPlayed : {kBlocksToEdge, kBlocksToEdge - 1}) {
    for (const long heldBlocks : {0L, 9L}) {
      for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "row " << &each - cases << ", played " << blocksPlayed
                                        << ", held " << heldBlocks);
        mRig->StopSynchronous(true, true);
        mRig->SetSpeed(each.mSpeed);
        mRig->Start(kMiddle, kMiddle + kReach, kMiddle - kReach, each.mLooping);
        mRig.Play(blocksPlayed);
        ChangeLate(mRig, [&] { each.mChange(*mRig.mPlayer); }, heldBlocks);
        mRig.Play(10);
        ExpectSoundAtPosition(mRig);
      }
    }
  }
}

// Play that has come to a halt at the end in its direction stays there when the edge behind it
// moves, however late the stream takes the change up: nothing is heard twice.
TEST_P(Changes, AChangeBehindPlayLeavesItsHaltAlone) {
  constexpr long long kMiddle = 10 * kSecond;
  constexpr long kBlocksToEdge = 50;
  constexpr long long kReach = kBlocksToEdge * kBlockSize - 100;
  const auto earlierStart = [](Player& player) { player.SetLoopBackTime(0); };
  const auto laterEnd = [](Player& player) { player.SetEndTime(60 * kSecond); };
  const struct {
    float mSpeed;
    void (*mChange)(Player&);
  } cases[] = {{1, earlierStart}, {-1, laterEnd}};
  for (const long blocksPlayed : {kBlocksToEdge - 1, kBlocksToEdge - 3}) {
    for (const long heldBlocks : {2L, 9L}) {
      for (const auto& each : cases) {
        SCOPED_TRACE(testing::Message() << "speed " << each.mSpeed << ", played " << blocksPlayed
                                        << ", held " << heldBlocks);
        mRig->StopSynchronous(true, true);
        mRig->SetSpeed(each.mSpeed);
        mRig->Start(kMiddle, kMiddle + kReach, kMiddle - kReach, false);
        Heard heard = mRig.Play(blocksPlayed);
        heard.Append(ChangeLate(mRig, [&] { each.mChange(*mRig.mPlayer); }, heldBlocks));
        heard.Append(mRig.Play(30));
        EXPECT_THAT(heard.GetStretches(), testing::SizeIs(1));
      }
    }
  }
}

// A loop no longer than a block or two wraps in every block, to or past where the block began.
TEST(LateChange, AChangeOfAShortLoopKeepsSoundAndClockTogether) {
  for (const long long length : {400LL, 512LL, 700LL, 1024LL}) {
    for (const long held : {1L, 3L}) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", held " << held);
      PlayerRig rig({.mDevice = {.mOutputLatency = 0}});
      rig->Start(10 * kSecond, 10 * kSecond + length, 10 * kSecond, true);
      EXPECT_TRUE(ServeUntil([&] { return rig->IsPlaying() && !rig->IsStartPending(); }));
      rig.Play(20);
      ChangeLate(rig, [&] { rig->SetEndTime(60 * kSecond); }, held);
      ExpectSoundAtPosition(rig);
    }
  }
}

// A jump that the audio stream takes up late must still land where the clock has got to by then.
TEST(LateChange, ASeekOrATurnKeepsSoundAndClockTogether) {
  constexpr long kBlocksLate = 9;
  for (const long latency : {0L, kShortLatency}) {
    for (const float speed : {1.0F, -1.0F}) {
      SCOPED_TRACE(testing::Message() << "latency " << latency << ", speed " << speed);
      PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
      rig->SetSpeed(speed);
      rig->Start(20 * kSecond, 60 * kSecond, 0, false);
      EXPECT_TRUE(ServeUntil([&] { return rig->IsPlaying() && !rig->IsStartPending(); }));
      rig.Play(20);
      for (const long long target : {30 * kSecond, 10 * kSecond}) {
        ChangeLate(rig, [&] { rig->SetPosition(target); }, kBlocksLate);
        ExpectSoundAtPosition(rig);
      }
      ChangeLate(rig, [&] { rig->SetSpeed(-speed); }, kBlocksLate);
      ExpectSoundAtPosition(rig);
    }
  }
}

// A renderer on a thread of its own answers in its own time. Plays on until the audio of the next
// `blocks` from the render position has come.
void AwaitAudio(PlayerRig& rig, long blocks) {
  orvplayer::AudioPlaybackStream& audio = rig.GetAudioStream();
  const auto& queue = FirstQueue(audio);
  const auto ahead = std::llround(rig->GetSpeed() * static_cast<float>(blocks * kBlockSize));
  EXPECT_TRUE(ServeUntil([&] {
    const long long position = audio.GetCurrentRenderPosition();
    const auto holds = [&](long long time) {
      return queue.GetQueue()->HoldsRenderedFrame(queue.FrameFromTime(time, audio.GetSampleSize()));
    };
    if (queue.GetPrefetchBehind() != 0 || queue.IsJumpPending() || rig.mAudio->GetNumWaiting() > 0)
      return false;
    if (!holds(position)) rig.Play(1);
    return holds(position) && holds(position + ahead);
  }));
}

// How far the sound runs ahead of the position once both have come through the latency, in time
// units in the direction of play. At a pace other than 1 the samples are resampled, so only the
// last one is read.
long long SoundAheadOfPosition(PlayerRig& rig) {
  constexpr long kBlocksJudged = 4;
  rig.Play(16);
  AwaitAudio(rig, kBlocksJudged);
  const std::vector<float> heard = rig.Play(kBlocksJudged).mChannels.at(0);
  const double speed = rig->GetSpeed();
  const double audible =
      heard.back() - speed * static_cast<double>(rig.GetAudioStream().GetOutputLatency());
  return std::llround((audible - static_cast<double>(rig.GetSettledPosition())) *
                      (speed < 0 ? -1 : 1));
}

// The clock begins wherever play begins, at whatever pace: after a start, a restart for a seek, a
// turn or a pause, and a play list's. Later changes of pace must not part it from the sound.
TEST(PaceChange, LeavesSoundAndPositionWithinABlockOfEachOther) {
  const auto slower = [](float speed) {
    return [speed](PlayerRig& rig) {
      rig->SetSpeed(speed);
      rig.Play(2);
    };
  };
  const auto seekAt = [](float speed) {
    return [speed](PlayerRig& rig) {
      rig->SetSpeed(speed);
      rig.Play(2);
      rig->SetPosition(30 * kSecond);
      rig.Play(2);
      rig->SetSpeed(speed / 4);
      rig.Play(2);
    };
  };
  const auto pauseAt = [](float speed) {
    return [speed](PlayerRig& rig) {
      rig->SetSpeed(speed);
      rig.Play(2);
      rig.WhileDeviceRuns([&] { rig->Pause(); });
      rig.WhileDeviceRuns([&] { rig->Unpause(); });
      rig.Play(2);
      rig->SetSpeed(speed / 4);
      rig.Play(2);
    };
  };
  // A hand on the play head, as the device plays: the second seek may come while the first one's
  // restart still pre-rolls.
  const auto seekTwice = [](float speed) {
    return [speed](PlayerRig& rig) {
      rig->SetPosition(30 * kSecond);
      for (int block = 0; block < 9; ++block) rig.mDevice.Pull();
      rig->SetPosition(40 * kSecond);
      for (int block = 0; block < 2; ++block) rig.mDevice.Pull();
      rig->SetSpeed(speed);
    };
  };
  const struct {
    long mLatency;
    float mStartSpeed;
    bool mPlayList;  // And an audio renderer that takes 20 ms a request.
    std::function<void(PlayerRig&)> mChanges;
  } rows[] = {
      {0, 2, false, slower(0.5F)},
      {kShortLatency, 2, false, slower(0.5F)},
      {kShortLatency, -2, false, slower(-0.5F)},
      {kRestartLatency, 2, false, slower(0.5F)},
      {0, 1, false, seekAt(2)},
      {kRestartLatency, 1, false, seekAt(2)},
      {kRestartLatency, 1, false, seekAt(-2)},
      {kRestartLatency, -1, false, seekAt(2)},
      {kShortLatency, 1, false, pauseAt(2)},
      {kRestartLatency, 1, false, pauseAt(2)},
      {kRestartLatency, 1, false, pauseAt(-2)},
      {0, 1, true, seekTwice(1)},
      {0, 1, true, seekTwice(0.5F)},
      {kShortLatency, 1, true, seekTwice(0.5F)},
      {kRestartLatency, 1, true, seekTwice(0.5F)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "row " << &row - rows);
    PlayerRig rig({.mDevice = {.mOutputLatency = row.mLatency}});
    if (row.mPlayList) {
      rig.mAudio->SetBehaviour(
          {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(20)});
      rig->SetPlayListData(MakePlayList({{10 * kSecond, 50 * kSecond}}));
    }
    rig->SetSpeed(row.mStartSpeed);
    rig->SetStartTime(20 * kSecond);
    rig.Start();
    rig.Play(2);
    row.mChanges(rig);
    EXPECT_LE(std::abs(SoundAheadOfPosition(rig)), std::abs(rig->GetSpeed()) * kBlockSize + 2)
        << "at speed " << rig->GetSpeed();
  }
}

TEST_P(Changes, UpdatePlayRangeMovesEverythingAtOnce) {
  mRig.WhileDeviceRuns(
      [&] { mRig->UpdatePlayRange(21 * kSecond, 20 * kSecond, 50 * kSecond, 19 * kSecond); });
  mRig.Play(20);
  EXPECT_THAT(mRig.TakeSignals(), Contains("StartTime(960000)"));
  EXPECT_THAT(mRig->GetPosition(), IsWithin(21 * kSecond, 50 * kSecond));
  EXPECT_EQ(mRig->GetVideoPlaybackStream()->GetLoopBackTime(), 19 * 25);
  EXPECT_EQ(mRig.GetAudioStream().GetEndTime(), 50 * kSecond);
}

TEST_P(Changes, AfterABurstEveryoneHasTheValuesSetLast) {
  // Each setter ends on the value that it began with, which is no reason to skip it.
  for (long long count = 200; count >= 0; --count) {
    mRig->SetEndTime(60 * kSecond - count);
    mRig->SetLoopBackTime(count * 1000);
    mRig->SetStartTime(10 * kSecond + count);
    mRig->SetLooping(count % 2 == 1);
    mRig->SetSelection(count, 7);
    if (count < 4) mRig->SetSpeed(1 + static_cast<float>(count));
  }
  const auto hasLastValues = [](orvplayer::Playable& each) {
    const long long second = each.GetClock().GetTimeScale();
    return !each.HasUnfinishedCommands() && each.GetEndTime() == 60 * second &&
           each.GetLoopBackTime() == 0 && each.GetStartTime() == 10 * second && !each.IsLooping() &&
           each.GetSelectionStart() == 0 && each.GetSelectionEnd() == 7 && each.GetSpeed() == 1;
  };
  EXPECT_TRUE(StreamsReach(hasLastValues));
  EXPECT_TRUE(hasLastValues(*mRig.mPlayer));
}

TEST_P(Changes, AValueEqualToTheOneSetLastChangesNothing) {
  mRig->SetLooping(true);
  mRig->SetPlayRange(mRig->GetLoopBackTime(), mRig->GetEndTime());
  mRig->SetPlayRange(kSecond, 50 * kSecond);
  mRig->SetPlayRange(kSecond, 50 * kSecond);
  mRig.Settle();
  EXPECT_THAT(mRig.TakeSignals(), ElementsAre("LoopingChanged", "PlayRange(48000,2400000)"));
}

// A start drops what a stop left queued, so a range given with the start must not wait behind it.
TEST_P(Changes, AValueStillQueuedAtAStopDoesNotSwallowTheSameValueGivenAfter) {
  mRig->SetEndTime(30 * kSecond);
  mRig->SetSpeed(2);
  mRig->Stop(true);
  mRig->SetSpeed(2);
  mRig->Start(kSecond, 30 * kSecond, 0, false);
  mRig.Settle();
  EXPECT_EQ(mRig->GetEndTime(), 30 * kSecond);
  EXPECT_EQ(mRig->GetSpeed(), 2);
}

TEST_P(Changes, PlaysProperlyAgainAfterValuesThatMakeNoSense) {
  using Times = std::numeric_limits<long long>;
  using Speeds = std::numeric_limits<float>;
  const std::function<void(Player&)> abuses[] = {
      [](Player& player) { player.SetSpeed(0); },
      [](Player& player) { player.SetSpeed(Speeds::quiet_NaN()); },
      [](Player& player) { player.SetSpeed(Speeds::infinity()); },
      [](Player& player) { player.SetSpeed(-1000); },
      [](Player& player) { player.SetPosition(Times::min()); },
      [](Player& player) { player.SetPosition(Times::max()); },
      [](Player& player) { player.SetEndTime(-5); },
      [](Player& player) { player.SetLooping(true), player.SetPlayRange(7, 7); },
      [](Player& player) { player.SetLooping(true), player.SetPlayRange(Times::max(), 0); },
      [](Player& player) { player.SetPlayListData(MakePlayList({{9, 9, 3}, {Times::max(), -4}})); },
  };
  for (const auto& abuse : abuses) {
    SCOPED_TRACE(&abuse - abuses);
    abuse(*mRig.mPlayer);
    mRig.Play(4);
    mRig->SetLooping(false);
    mRig->SetSpeed(1);
    mRig->SetStopAtEndTime(false);
    mRig->SetPosition(10 * kSecond);
    mRig->SetPlayRange(0, 60 * kSecond);
    mRig.Settle();
    if (!mRig->IsPlaying()) mRig->Start(10 * kSecond, 60 * kSecond, 0, false);
    ExpectSoundAtPosition(mRig);
    EXPECT_THAT(mRig->GetPosition(), IsWithin(10 * kSecond, 11 * kSecond));
  }
}

TEST(DeferredChange, OneThatComesToNeedARestartDoesNotWaitForItsOwnLoop) {
  PlayerRig rig;
  rig.Start();
  orvcore::threads::Gate queued(false);
  rig->QueueCommand([&] {
    queued.Wait(orvcore::threads::Gate::kWaitForever);
    rig.GetAudioStream().SetOutputLatency(kRestartLatency);
  });
  rig->SetSpeed(2);
  rig->SetPosition(20 * kSecond);
  queued.Open();
  EXPECT_TRUE(ServeUntil([&] { return rig->IsPlaying() && rig->GetPosition() >= 20 * kSecond; }));
  EXPECT_EQ(rig->GetSpeed(), 2);
  EXPECT_THAT(rig.TakeSignals(), Each(Not("Stopped")));
}

}  // namespace
}  // namespace orvtest
