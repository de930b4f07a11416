// Starting, pausing and stopping: the states, the signals and what is heard.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <orvcore/gate.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::Player;
using testing::AllOf;
using testing::AnyOf;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::Not;

constexpr long long kBlock = 512;
constexpr long long kRamp = 128;
constexpr long kLongLatency = 4801;  // Just over a tenth of a second.
constexpr RenderBehaviour kHold{.mAnswer = RenderBehaviour::kHeld};

const PlayerRig::Names kStartSignals{"PreRollStarted", "Streaming(true)", "Started"};
const PlayerRig::Names kStopSignals{"Streaming(false)", "Stopped"};

// Leaves what the player's loop has posted in the main thread's queue.
void StartWithoutServingTheLoop(PlayerRig& rig) {
  rig->Start();
  ASSERT_TRUE(ServeUntil([&] { return rig->IsPlaying(); }));
}

struct DeviceCase {
  const char* mName;
  ScriptedDeviceOptions mDevice;
  bool mRestarts = false;

  friend std::ostream& operator<<(std::ostream& out, const DeviceCase& c) { return out << c.mName; }
};

class OnEachDevice : public testing::TestWithParam<DeviceCase> {
 protected:
  PlayerRig mRig{{.mDevice = GetParam().mDevice, .mVideo = true}};
};

INSTANTIATE_TEST_SUITE_P(
    Transport, OnEachDevice,
    testing::Values(DeviceCase{"ShortLatency", {.mOutputLatency = kLongLatency - 1}},
                    DeviceCase{"LongLatency", {.mOutputLatency = kLongLatency}, true},
                    DeviceCase{"AlwaysRunning", {.mAlwaysRunning = true}},
                    DeviceCase{"Null", {.mPluggedIn = false}}),
    testing::PrintToStringParamName());

TEST_P(OnEachDevice, StartPauseResumeAndStopRaiseTheirSignalsInOrder) {
  const bool restarts = GetParam().mRestarts;
  mRig.Start();
  mRig->Start();
  mRig->Unpause();
  mRig->Start(5, 6, 5, true);
  mRig.Play(20);
  EXPECT_THAT(mRig.TakeSignals(), ElementsAreArray(kStartSignals));

  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  const long long position = mRig->GetPosition();
  mRig->Pause();
  EXPECT_THAT(mRig.Play(8).GetStretches(), IsEmpty());
  EXPECT_EQ(mRig->GetPosition(), position);
  EXPECT_TRUE(mRig->IsPaused());
  EXPECT_EQ(mRig->IsPlaying(), !restarts);
  EXPECT_EQ(mRig->WillRestart(), restarts);
  EXPECT_EQ(mRig.TakeSignals(),
            restarts ? PlayerRig::Names{"Streaming(false)"} : PlayerRig::Names{});

  mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
  mRig.Play(20);
  EXPECT_TRUE(WaitUntil([&] { return mRig->GetPosition() > position; }));
  EXPECT_EQ(mRig->GetActualStartTime(), position);
  EXPECT_EQ(mRig.TakeSignals(), (restarts ? PlayerRig::Names{"Streaming(true)"}
                                          : PlayerRig::Names{"Streaming(true)", "Started"}));

  mRig->StopSynchronous(true, true);
  mRig->StopSynchronous(true, true);
  EXPECT_THAT(mRig.TakeSignals(), ElementsAreArray(kStopSignals));
  EXPECT_EQ(mRig.mDevice.IsRunning(), GetParam().mDevice.mAlwaysRunning);
}

TEST_P(OnEachDevice, StopsAtTheEndTimeAndStartsAgain) {
  mRig->SetEndTime(3000);
  mRig->SetStopAtEndTime(true);
  for (const long long first : {0LL, kRamp}) {
    mRig->Start();
    const Heard heard = mRig.Play(30);
    ASSERT_TRUE(ServeUntil([&] { return !mRig->IsPlaying(); }));
    EXPECT_THAT(mRig.TakeSignals(), ElementsAre("PreRollStarted", "Streaming(true)", "Started",
                                                "Streaming(false)", "Stopped"));
    EXPECT_EQ(mRig->GetPosition(), 3000);
    if (!GetParam().mDevice.mPluggedIn) continue;
    // The first run ends in a fade, so the second ramps in.
    ASSERT_EQ(heard.GetStretches().size(), 1U);
    EXPECT_LE(heard.GetStretches()[0].mFirst, first);
    EXPECT_EQ(heard.GetStretches()[0].mEnd, 3000);
  }
}

TEST_P(OnEachDevice, APauseRightAfterAStartLeavesNoLoopRunning) {
  std::atomic<int> cycles = 0;
  mRig->SetSyncStreamingStateToMasterClock(false);
  mRig->SetMasterClockFunction([&](auto&, bool&, bool&) { return ++cycles * 0.0; });
  for (int round = 0; round < 10; ++round) {
    StartWithoutServingTheLoop(mRig);
    mRig->Pause();
    const int cyclesAtPause = cycles;
    // Another player's cycles measure the time in which a stray loop would show itself.
    const auto other = Player::Create();
    std::atomic<int> otherCycles = 0;
    other->SetMasterPlaybackStream(new orvplayer::AudioPlaybackStream(48000, 512, {}, 99, 2, true));
    other->SetMasterClockFunction([&](auto&, bool&, bool&) { return ++otherCycles * 0.0; });
    other->Start();
    EXPECT_TRUE(ServeUntil([&] { return otherCycles >= 2; }));
    other->StopSynchronous(true, true);
    EXPECT_EQ(cycles, cyclesAtPause);
  }
  mRig->StopSynchronous(true, true);
}

// Starting

TEST(Start, WaitsForEveryStream) {
  PlayerRig rig({.mVideo = true});
  bool videoReady = false;
  rig->GetVideoPlaybackStream()->GetStreamReadySignal().connect(
      [&](const auto&) { videoReady = true; });
  rig.mAudio->SetBehaviour(kHold);
  rig->Start();
  ASSERT_TRUE(ServeUntil([&] { return videoReady; }));
  EXPECT_TRUE(rig->IsPreRolling());
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("PreRollStarted"));
  EXPECT_FALSE(rig.mDevice.IsRunning());

  rig.mAudio->SetBehaviour({});
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * kBlock}));
  EXPECT_FALSE(rig->IsPreRolling());
}

TEST(Start, IsRefusedWhereTheRangeLeavesNothingToPlay) {
  struct Case {
    long long mStart;
    long long mLoopBack;
    bool mLooping;
    float mSpeed;
    bool mAccepted;
  };
  for (const Case& c : {Case{1000, 0, false, 2, false}, Case{1000, 0, false, -1, true},
                        Case{1001, 0, false, -1, false}, Case{0, 1000, true, 1, false},
                        Case{999, 0, false, 1, true}}) {
    SCOPED_TRACE(testing::Message() << c.mStart << " at speed " << c.mSpeed);
    PlayerRig rig;
    rig->SetSpeed(c.mSpeed);
    rig->Start(c.mStart, 1000, c.mLoopBack, c.mLooping);
    rig.Settle();
    EXPECT_EQ(rig->IsPlaying(), c.mAccepted);
    EXPECT_EQ(rig.TakeSignals().back(), c.mAccepted ? "Started" : "Stopped");
    EXPECT_EQ(rig->GetSpeed(), c.mAccepted ? c.mSpeed : 1);
  }
}

TEST(Start, KeepsTheEndTimeWithinTheMedia) {
  PlayerRig rig({.mSeconds = 1});
  rig->Start(0, 1'000'000, 0, false);
  EXPECT_EQ(rig->GetEndTime(), 48000);
}

TEST(Start, TimesSetDuringThePreRollTakeEffect) {
  PlayerRig rig;
  rig->SetStopAtEndTime(true);
  rig->Start();
  ASSERT_TRUE(rig->IsPreRolling());
  rig->SetEndTime(2000);
  rig->SetStartTime(700);
  EXPECT_THAT(rig.Play(20).GetStretches(), ElementsAre(Stretch{0, 2000}));
  EXPECT_TRUE(rig->IsStopped());
  EXPECT_EQ(rig->GetStartTime(), 700);
}

TEST(Start, APlayListGivesTheMasterItsRegion) {
  PlayerRig rig;
  orvplayer::PlayListData list;
  list.mRegions = {
      {.mId = 0, .mStart = 5000, .mEnd = 8000, .mLoopCount = 1, .mContinueStart = 300'000},
      {.mId = 1, .mStart = 300'000, .mEnd = 303'000, .mLoopCount = 1}};
  rig->SetPlayListData(list);
  rig.Start();
  EXPECT_THAT(rig.Play(30).GetStretches(),
              ElementsAre(Stretch{5000, 8000}, Stretch{300'000, 303'000}));
  EXPECT_TRUE(rig->IsStopped());
}

TEST(Start, AReadyReportOfTheRunBeforeDoesNotCount) {
  PlayerRig rig;
  rig->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.GetAudioStream().IsStreamReady(); }));
  rig->StopSynchronous(true, false);
  rig.mAudio->SetBehaviour(kHold);
  rig->Start(500'000, 600'000, 0, false);
  orvplayer::MainThread::Flush();
  EXPECT_TRUE(rig->IsPreRolling());

  rig.mAudio->SetBehaviour({});
  EXPECT_THAT(rig.Play(1).GetStretches(), ElementsAre(Stretch{500'000, 500'000 + kBlock}));
}

// Pausing

// A device plays on through its buffer after a pause in place, so nothing is heard twice; a stop
// for a restart goes back to the clock, as the loop last counted it.
TEST(Pause, PlayResumesFromThePositionHeard) {
  for (const long latency : {2048L, kLongLatency}) {
    PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
    rig.Start();
    std::vector<Stretch> played = rig.Play(100).GetStretches();
    // The device may play a block while Pause waits, and the loop may stop before it counts it.
    const long long counted = played.back().mEnd;
    const std::vector<Stretch> paused = rig.WhileDeviceRuns([&] { rig->Pause(); }).GetStretches();
    played.insert(played.end(), paused.begin(), paused.end());
    const long long rendered = played.back().mEnd;
    const long long position = rig->GetPosition();
    const long long lowest = latency == kLongLatency ? counted - latency - kBlock : rendered;
    EXPECT_THAT(position, testing::AllOf(testing::Ge(lowest), testing::Le(rendered)));

    // Start resumes as Unpause does.
    Heard heard = rig.WhileDeviceRuns([&] { rig->Start(); });
    rig.Settle();
    heard.Append(rig.mDevice.Pull());
    // It fades in from the sample where it paused, in place or by a restart.
    EXPECT_TRUE(FadesIn(heard.mChannels.at(0), position));
  }
}

// The loop's thread may wake late after a resume. The blocks that the device plays meanwhile still
// move the position on, unless a seek has come after them.
TEST(Pause, AResumeCountsTheBlocksPlayedBeforeTheLoopReadsTheClock) {
  for (const auto& [speed, seeks] : {std::pair{1.0F, false}, {-1.0F, false}, {1.0F, true}}) {
    SCOPED_TRACE(testing::Message() << speed << (seeks ? ", then a seek" : ""));
    PlayerRig rig({.mDevice = {.mOutputLatency = 0}});
    rig->SetSpeed(speed);
    rig->Start(500'000, 1'000'000, 0, false);
    rig.Play(20);
    rig.WhileDeviceRuns([&] { rig->Pause(); });
    // The first cycle after the resume runs this before it reads the clock.
    orvcore::threads::Gate late(false);
    rig->QueueCommand([&] { late.Wait(orvcore::threads::Gate::kWaitForever); });
    rig.WhileDeviceRuns([&] { rig->Unpause(); });
    for (int block = 0; block < 4; ++block) rig.mDevice.Pull();
    if (seeks) rig->SetPosition(700'000);
    late.Open();
    const std::vector<float> heard = rig.Play(8).mChannels.at(0);
    EXPECT_NEAR(heard.back(), static_cast<float>(rig->GetPosition()), kBlock + 1);
  }
}

// So may the thread of a new loop, after a start or after the restart of a seek. The blocks that
// the device plays from the start on still move the position on, the first among them.
TEST(Start, CountsTheBlocksPlayedBeforeTheLoopReadsTheClock) {
  constexpr long long kSeek = 700'000;
  for (const auto& [speed, seeks] : {std::pair{1.0F, false}, {-1.0F, false}, {1.0F, true}}) {
    SCOPED_TRACE(testing::Message() << speed << (seeks ? ", a seek that restarts" : ""));
    PlayerRig rig({.mDevice = {.mOutputLatency = seeks ? kLongLatency : 0}});
    rig->SetSpeed(speed);
    rig->SetStartTime(500'000);
    if (seeks) {
      rig.Start();
      rig.Play(20);
      rig->SetPosition(kSeek);
    } else {
      rig->Start();
    }
    // The first cycle of the new loop runs this before it reads the clock.
    orvcore::threads::Gate late(false);
    std::atomic<bool> held{false};
    rig->QueueCommand([&] {
      held = true;
      late.Wait(orvcore::threads::Gate::kWaitForever);
    });
    EXPECT_TRUE(ServeUntil([&] { return held.load(); }));
    // The device starts as the main thread takes the player's streaming state up.
    orvplayer::MainThread::Flush();
    for (int block = 0; block < 4; ++block) rig.mDevice.Pull();
    late.Open();
    const std::vector<float> heard = rig.Play(16).mChannels.at(0);
    const long long latency = rig.GetAudioStream().GetOutputLatency();
    EXPECT_NEAR(heard.back() - speed * static_cast<float>(latency),
                static_cast<float>(rig.GetSettledPosition()), kBlock + 1);
  }
}

// A seek outside the loop while the start pre-rolls plays from the loop-back time, as a restart
// does, and the loop keeps its ends.
TEST(Start, ASeekOutsideTheLoopDuringThePreRollPlaysInTheLoop) {
  constexpr long long kLoopBack = 9 * 48000;
  constexpr long long kEnd = 10 * 48000;
  for (const long long target : {12 * 48000, 5 * 48000}) {
    SCOPED_TRACE(target);
    PlayerRig rig;
    rig->Start(kLoopBack + 24000, kEnd, kLoopBack, true);
    ASSERT_TRUE(rig->IsStartPending());
    rig->SetPosition(target);
    rig.Settle();
    std::vector<long long> positions;
    for (int step = 0; step < 10; ++step) {
      rig.Play(4);
      positions.push_back(rig->GetPosition());
    }
    EXPECT_EQ(rig->GetEndTime(), kEnd);
    EXPECT_EQ(rig->GetLoopBackTime(), kLoopBack);
    EXPECT_THAT(positions, Each(AllOf(testing::Ge(kLoopBack), testing::Le(kEnd))));
  }
}

// A loop has no end to stop at: started at its seam, play goes round it, in either direction and
// whatever the stop at the end time says.
TEST(Start, AtTheSeamOfALoopItGoesRound) {
  constexpr long long kLoopBack = 500'000;
  constexpr long long kEnd = kLoopBack + 40 * kBlock;
  for (const bool stopAtEnd : {false, true}) {
    for (const float speed : {1.0F, -1.0F}) {
      SCOPED_TRACE(testing::Message() << "speed " << speed << (stopAtEnd ? ", stopping" : ""));
      PlayerRig rig;
      rig->SetStopAtEndTime(stopAtEnd);
      rig->SetSpeed(speed);
      rig->Start(speed > 0 ? kEnd : kLoopBack, kEnd, kLoopBack, true);
      rig.Settle();
      const std::vector<Stretch> stretches = rig.Play(60).GetStretches();
      EXPECT_TRUE(rig->IsPlaying());
      EXPECT_EQ(rig->GetSpeed(), speed);
      const Stretch pass = speed > 0 ? Stretch{kLoopBack, kEnd} : Stretch{kEnd - 1, kLoopBack - 1};
      EXPECT_THAT(stretches, Contains(pass));
    }
  }
}

TEST(Pause, OnTheNullDeviceTheLoopIsThereToConfirmAResumption) {
  PlayerRig rig({.mDevice = {.mPluggedIn = false}});
  rig.Start();
  for (int round = 0; round < 5; ++round) {
    rig->Pause();
    rig.TakeSignals();
    rig->Unpause();
    orvplayer::MainThread::Flush();
    EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(true)", "Started"));
  }
}

// The device has played what was rendered right up to the end, and the clock has still to get
// there: the pause holds there, and only a resumption stops.
TEST(Pause, JustBeforeTheEndOfTheRangeItPauses) {
  constexpr long long kMiddle = 500'000;
  constexpr long long kReach = 100 * kBlock;
  for (const long latency : {0L, 2400L}) {
    for (const float speed : {1.5F, -1.0F}) {
      for (const long long blocks : {1, 2, 4, 8}) {
        SCOPED_TRACE(testing::Message() << "latency " << latency << ", speed " << speed << ", "
                                        << blocks << " blocks before the end");
        PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
        rig->SetStopAtEndTime(true);
        rig->SetSpeed(speed);
        rig->Start(kMiddle, kMiddle + kReach, kMiddle - kReach, false);
        const long long limit = kMiddle + (speed > 0 ? kReach : -kReach);
        const auto reach = std::llround(std::abs(speed) * static_cast<float>(blocks * kBlock));
        ASSERT_TRUE(ServeUntil([&] {
          rig.Play(1);
          return std::abs(limit - rig.GetSettledPosition()) <= reach;
        }));
        ASSERT_NE(rig->GetPosition(), limit);
        // With no block played meanwhile, the clock cannot reach the end before the pause. The
        // device plays on once the stream has paused, while the player's pause is still under way,
        // and its clock may come to the end then: the pause holds.
        std::atomic<bool> paused = false;
        std::jthread device([&](const std::stop_token& stop) {
          while (!stop.stop_requested() && !rig.GetAudioStream().IsPaused()) {
            std::this_thread::yield();
          }
          for (long long block = 0; block < blocks + 2 && !paused; ++block) rig.mDevice.Pull();
        });
        rig->Pause();
        paused = true;
        device = {};
        orvplayer::MainThread::Flush();
        EXPECT_TRUE(rig->IsPaused());
        EXPECT_TRUE(rig->IsPlaying());
        EXPECT_EQ(rig->GetSpeed(), speed);
        EXPECT_THAT(rig.TakeSignals(), Not(Contains("Stopped")));
      }
    }
  }
}

// Without the stop at the end, play runs on past the end of the range in silence. A pause there
// keeps the range, in place or for a restart. A resumption forward past the end stops; one in
// reverse plays on, with the range taken out to where it resumes, as a restart does.
TEST(Pause, PastTheEndOfTheRangeItKeepsTheRange) {
  constexpr long long kMiddle = 500'000;
  constexpr long long kReach = 20 * kBlock;
  const struct {
    float mSpeed;
    bool mTurns;  // To reverse, while paused.
    long mLatency;
  } cases[] = {{1, false, 0}, {-1, false, 0}, {1, true, 0}, {1, false, kLongLatency}};
  for (const auto& [speed, turns, latency] : cases) {
    SCOPED_TRACE(testing::Message()
                 << "speed " << speed << (turns ? ", turned" : "") << ", latency " << latency);
    PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
    rig->SetSpeed(speed);
    rig->Start(kMiddle, kMiddle + kReach, kMiddle - kReach, false);
    const long long limit = kMiddle + (speed > 0 ? kReach : -kReach);
    ASSERT_TRUE(ServeUntil([&] {
      rig.Play(1);
      return (rig->GetPosition() - limit) * static_cast<long long>(speed) > 4 * kBlock;
    }));
    rig.WhileDeviceRuns([&] { rig->Pause(); });
    EXPECT_TRUE(rig->IsPaused());
    EXPECT_EQ(rig->GetEndTime(), kMiddle + kReach);
    EXPECT_EQ(rig->GetLoopBackTime(), kMiddle - kReach);
    if (turns) rig->SetSpeed(-1);
    rig.TakeSignals();
    rig.WhileDeviceRuns([&] { rig->Unpause(); });
    if (speed > 0 && !turns) {
      // A pause for a restart has ended the streaming already.
      const PlayerRig::Names stop = latency == 0 ? kStopSignals : PlayerRig::Names{"Stopped"};
      EXPECT_THAT(rig.TakeSignals(), ElementsAreArray(stop));
      continue;
    }
    EXPECT_TRUE(rig->IsPlaying() && !rig->IsPaused());
    EXPECT_THAT(rig.Play(40).GetStretches(), Not(IsEmpty()));
  }
}

// With no device calling back, nothing is rendered, and the clock alone says where play is.
TEST(Pause, OnTheNullDeviceItKeepsThePositionOfTheClock) {
  constexpr long long kLoopEnd = 96000;
  for (const bool looping : {false, true}) {
    SCOPED_TRACE(looping ? "in a loop" : "without a loop");
    PlayerRig rig({.mDevice = {.mPluggedIn = false}});
    rig->SetPlayRange(0, kLoopEnd);
    rig->SetLooping(looping);
    rig.Start();
    // Past the middle of the loop, where rendering would lie behind had it gone round; then after a
    // seek.
    for (const long long seek : {-1LL, kLoopEnd / 4}) {
      if (seek >= 0) rig->SetPosition(seek);
      const long long from = seek >= 0 ? seek : 0;
      ASSERT_TRUE(WaitUntil([&] { return rig->GetPosition() > from + kLoopEnd / 2 + kBlock; }));
      const long long before = rig->GetPosition();
      rig->Pause();
      EXPECT_GE(rig->GetPosition(), before);
      rig->Unpause();
    }
  }
}

TEST(Pause, DoesNotWaitForEverForADeviceThatHasDied) {
  PlayerRig rig;
  rig.Start();
  rig->Pause();
  EXPECT_TRUE(rig->IsPaused());
  rig->Unpause();
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * kBlock}));
  EXPECT_NEAR(rig->GetPosition(), 4 * kBlock, kBlock + 1);
}

TEST(Pause, ResumingPastTheEndStops) {
  PlayerRig rig;
  rig.Start();
  rig.Play(8);
  rig.WhileDeviceRuns([&] { rig->Pause(); });
  rig->SetEndTime(1000);
  rig.TakeSignals();
  rig->Unpause();
  EXPECT_THAT(rig.TakeSignals(), ElementsAreArray(kStopSignals));
}

TEST(Pause, ResumingAtTheEndPlaysOnWhereThereIsMediaAhead) {
  const struct {
    float mSpeed;
    std::function<long long(Player&)> mChange;  // Returns the first sample heard after it.
  } cases[] = {
      {-1,
       [](Player& player) {
         player.SetEndTime(player.GetPosition());
         return player.GetPosition() - 1;
       }},
      {1,
       [](Player& player) {
         player.SetPlayRange(1000, 9000);
         return 1000;
       }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    PlayerRig rig;
    rig->SetSpeed(each.mSpeed);
    rig->Start(40 * kBlock, 60 * 48000, 0, each.mSpeed > 0);
    rig.Play(4);
    rig.WhileDeviceRuns([&] { rig->Pause(); });
    const long long resumesAt = each.mChange(*rig.mPlayer);
    // The device plays on while Unpause waits for it.
    Heard heard = rig.WhileDeviceRuns([&] { rig->Unpause(); });
    EXPECT_TRUE(rig->IsPlaying() && !rig->IsPaused());
    heard.Append(rig.Play(8));
    // A block or two at the new position pass in silence, as after a seek.
    const long long loss = static_cast<long long>(each.mSpeed) * (2 * kBlock + kRamp);
    const auto resumes = testing::AllOf(testing::Ge(std::min(resumesAt, resumesAt + loss)),
                                        testing::Le(std::max(resumesAt, resumesAt + loss)));
    EXPECT_THAT(heard.GetStretches(), ElementsAre(testing::Field(&Stretch::mFirst, resumes)));
  }
}

TEST(Pause, APlayListSetDuringItLeavesThePlayerPaused) {
  PlayerRig rig;
  rig.Start();
  rig.Play(8);
  rig.WhileDeviceRuns([&] { rig->Pause(); });
  orvplayer::PlayListData list;
  list.mRegions.push_back({0, 100'000, 200'000, 1});
  rig->SetPlayListData(list);
  EXPECT_TRUE(rig->IsPaused());
  EXPECT_THAT(rig.Play(8).GetStretches(), IsEmpty());
  rig.WhileDeviceRuns([&] { rig->Unpause(); });
  EXPECT_THAT(rig.Play(8).GetStretches().at(0).mFirst, testing::Ge(100'000));
}

// Stopping

TEST(Stop, EndsAPreRollThatWouldNeverFinish) {
  PlayerRig rig({.mVideo = true});
  rig.mAudio->SetBehaviour(kHold);
  rig.mPrefetchVideo->SetBehaviour(kHold);
  rig->Start();
  ASSERT_TRUE(WaitUntil([&] { return rig.mAudio->GetNumWaiting() > 0; }));
  rig->StopSynchronous(true, true);
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("PreRollStarted", "Streaming(false)", "Stopped"));
  EXPECT_EQ(rig.mAudio->GetNumWaiting() + rig.mPrefetchVideo->GetNumWaiting(), 0U);
}

TEST(Stop, OnlyANotifiedOneResetsTheSpeed) {
  PlayerRig rig;
  rig->SetSpeed(2);
  for (const bool notify : {false, true}) {
    rig.Start();
    rig->StopSynchronous(notify, true);
    EXPECT_EQ(rig->GetSpeed(), notify ? 1 : 2);
    EXPECT_THAT(rig.TakeSignals(), Contains("Stopped").Times(notify ? 1 : 0));
  }
}

TEST(Stop, StartedNeverComesAfterStopped) {
  for (const bool flush : {true, false}) {
    PlayerRig rig;
    StartWithoutServingTheLoop(rig);
    rig->StopSynchronous(true, flush);
    orvplayer::MainThread::Flush();
    EXPECT_EQ(rig.TakeSignals().back(), "Stopped");
  }
}

TEST(Stop, AStartMayFollowAStopThatWasOnlySetInMotion) {
  PlayerRig rig({.mVideo = true});
  for (int round = 0; round < 5; ++round) {
    rig.Start();
    EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * kBlock}));
    rig->Stop(true);
  }
}

TEST(Stop, TheEndOfOneRunDoesNotStopTheNext) {
  PlayerRig rig;
  rig->SetStopAtEndTime(true);
  rig->SetEndTime(2 * kBlock);
  rig.Start();
  rig.Play(1);
  for (int block = 0; block < 3; ++block) rig.mDevice.Pull();
  ASSERT_TRUE(WaitUntil([&] { return rig->IsStopPending(); }));
  rig->StopSynchronous(true, false);
  rig->Start(0, 48000, 0, false);
  rig.Play(4);
  EXPECT_TRUE(rig->IsPlaying());
}

TEST(Stop, WithoutStopAtEndTimeThePositionRunsOnInSilence) {
  PlayerRig rig;
  rig->SetEndTime(1000);
  rig.Start();
  EXPECT_THAT(rig.Play(20).GetStretches(), ElementsAre(Stretch{0, 1000}));
  EXPECT_NEAR(rig->GetPosition(), 20 * kBlock, kBlock + 1);
}

// Restarting

TEST(Restart, OneDuringAPreRollRaisesTheStartSignalsOnlyIfTheyAreStillOwed) {
  PlayerRig rig;
  rig->Start();
  rig.TakeSignals();
  EXPECT_FALSE(rig->StopForRestart(false));
  rig->StopForRestart(true);
  rig->Restart();
  rig.Settle();
  EXPECT_THAT(rig.TakeSignals(),
              ElementsAre("Streaming(false)", "PreRollStarted", "Streaming(true)", "Started"));

  for (int round = 0; round < 2; ++round) {
    rig->StopForRestart(true);
    rig->Restart();
  }
  rig.Settle();
  EXPECT_THAT(rig.TakeSignals(),
              ElementsAre("Streaming(false)", "Streaming(false)", "Streaming(true)"));
}

TEST(Restart, BeginsWhereTheRangeAllows) {
  struct Case {
    bool mLooping;
    long long mPosition;
    long long mFirstHeard;
  };
  for (const Case& c : {Case{true, 20'000, 10'000}, Case{true, 30'000, 10'000},
                        Case{false, 5000, 5000}, Case{false, 30'000, 30'000}}) {
    PlayerRig rig;
    rig->Start(10'000, 20'000, 10'000, c.mLooping);
    rig.Settle();
    rig->StopForRestart(true);
    rig->SetPosition(c.mPosition);
    rig->Restart();
    // The sound stopped for the restart, and fades in again.
    const Heard heard = rig.Play(1);
    EXPECT_THAT(heard.GetStretches(),
                ElementsAre(Stretch{c.mFirstHeard + kRamp, c.mFirstHeard + kBlock}));
    EXPECT_TRUE(FadesIn(heard.mChannels.at(0), c.mFirstHeard));
  }
}

TEST(Restart, OneThatIsRefusedOrGivenUpReportsTheStop) {
  for (const bool refused : {true, false}) {
    PlayerRig rig;
    rig.Start();
    rig->StopForRestart(true);
    rig->SetPosition(rig->GetEndTime());
    refused ? void(rig->Restart()) : rig->StopSynchronous(true, true);
    EXPECT_EQ(rig.TakeSignals().back(), "Stopped");
    EXPECT_FALSE(rig->WillRestart());

    rig.Start();
    EXPECT_THAT(rig.TakeSignals(), ElementsAreArray(kStartSignals));
    EXPECT_EQ(rig->GetPosition(), 0);
  }
}

// Two players

TEST(TwoPlayers, TheLastActivatedIsHeardAndEachStopsWithoutTheOther) {
  PlayerRig rig({.mVideo = true});
  const auto first = rig.mPlayer;
  rig.Start();
  rig.mPlayer = orvplayer::PlayerFactory::Create(rig.mAudio, rig.mAudio->GetOptions(),
                                                 rig.mPrefetchVideo, rig.mDisplayVideo, {25, 1}, 9);
  rig->Activate();
  rig->Start(100'000, 200'000, 0, false);
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{100'000, 100'000 + 4 * kBlock}));

  first->StopSynchronous(true, true);
  EXPECT_THAT(rig.Play(1).GetStretches(),
              ElementsAre(Stretch{100'000 + 4 * kBlock, 100'000 + 5 * kBlock}));

  first->Start();
  ASSERT_TRUE(ServeUntil([&] { return first->IsPlaying(); }));
  rig->StopSynchronous(true, true);
  EXPECT_TRUE(first->IsPlaying());
}

}  // namespace
}  // namespace orvtest
