// What becomes of a player when the device is changed or lost.
#include <algorithm>
#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

constexpr long long kRamp = 128;

using testing::ElementsAre;
using testing::IsEmpty;

class DelayedStream : public orvplayer::AudioPlaybackStream {
 public:
  DelayedStream() : AudioPlaybackStream(48000, 512, {}, 480'000, 2, true) {}
  long long GetTotalDelay() const override { return 4801; }
};

void ExpectStopped(PlayerRig& rig) {
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(false)", "Stopped"));
  EXPECT_FALSE(rig->IsPlaying() || rig->IsPaused() || rig->IsStartPending() || rig->WillRestart());
  EXPECT_TRUE(rig->GetSyncStreamingStateToMasterClock());
}

// The old device plays out all that it was given, however long its latency.
TEST(DeviceChange, PlayGoesOnAfterTheLastSamplePlayedAndTheHostSeesNoStop) {
  PlayerRig rig({.mDevice = {.mOutputLatency = 1024}, .mVideo = true});
  rig.Start();
  const long long played = rig.Play(20).GetStretches().back().mEnd;
  rig.TakeSignals();

  ScriptedDevice other({.mBlockSize = 300, .mOutputLatency = 100, .mOutputChannels = 1});
  rig.Settle();
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(false)", "Streaming(true)"));
  EXPECT_TRUE(rig->GetSyncStreamingStateToMasterClock());
  EXPECT_EQ(rig.GetAudioStream().GetOutputLatency(), 100);
  EXPECT_FALSE(rig.mDevice.IsRunning());
  // The sound stopped for the change, and fades in again.
  const auto block = other.Pull();
  const std::vector<float> heard(block[0].begin(), block[0].end());
  EXPECT_THAT(FindStretches(heard), ElementsAre(Stretch{played + kRamp, played + 300}));
  EXPECT_TRUE(FadesIn(heard, played));
}

// Play goes on after the last sample rendered only where the host has not moved the play head
// since: a seek just before the change, queued or applied, and the host's play head under a scrub
// window lead play on from there.
TEST(DeviceChange, PlayGoesOnFromWhereTheHostLastPutThePlayHead) {
  constexpr long long kTarget = 300'000;
  const struct {
    const char* mName;
    std::function<void(PlayerRig&)> mBefore;
    std::function<void(PlayerRig&)> mAfter;
  } cases[] = {
      {"a queued seek", [](PlayerRig& rig) { rig->SetPosition(kTarget); }, {}},
      {"a seek that play has taken up",
       [](PlayerRig& rig) {
         rig->SetPosition(kTarget);
         rig.Settle();
       },
       {}},
      {"a scrub during play",
       [](PlayerRig& rig) {
         rig->StartScrubbing();
         rig->SetPosition(kTarget / 2);
         rig.Play(2);
         rig->SetPosition(kTarget);
         rig.Play(4);
       },
       [](PlayerRig& rig) { rig->StopScrubbing(); }},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.mName);
    PlayerRig rig({.mDevice = {.mOutputLatency = 2048}});
    rig.Start();
    rig.Play(20);
    each.mBefore(rig);
    // A queued seek is not yet the position.
    const long long head = std::max(rig->GetPosition(), kTarget);
    orvaudiodevice::SetIOBlockSize(1024);
    rig.Settle();
    if (each.mAfter) each.mAfter(rig);
    rig.Settle();
    const auto after = rig.Play(10).GetStretches();
    ASSERT_FALSE(after.empty());
    EXPECT_GE(after.front().mFirst, head);
    EXPECT_LE(after.front().mFirst, head + 2 * kRamp);
  }
}

// A player that plays unheard, beside the player whose stream the device plays, keeps its own
// place through a change.
TEST(DeviceChange, AConnectedPlayerThatIsNotHeardKeepsItsPlace) {
  PlayerRig rig;
  rig.Start();
  rig.Play(40);
  const auto other = orvplayer::PlayerFactory::Create(440, 48000, 480'000);
  ASSERT_EQ(orvplayer::AudioDeviceRenderer::Instance().GetPlayer(), other);
  other->Start();
  ASSERT_TRUE(ServeUntil([&] { return other->IsPlaying(); }));
  rig.Play(4);
  const long long before = other->GetPosition();
  orvaudiodevice::SetIOBlockSize(1024);
  EXPECT_TRUE(ServeUntil([&] { return !other->IsStartPending(); }));
  EXPECT_LE(other->GetPosition(), before + 1024);
  other->StopSynchronous(true, true);
}

// A restart that lands at the end of the range stops there, and the host hears of it once: at a
// latency this long every seek is a restart.
TEST(DeviceChange, ARestartAtTheEndOfTheRangeReportsOneStop) {
  PlayerRig rig({.mDevice = {.mOutputLatency = 6000}});
  rig->SetStopAtEndTime(true);
  rig->SetPlayRange(100'000, 110'000);
  rig->SetStartTime(100'000);
  rig.Start();
  rig.Play(4);
  rig.TakeSignals();
  rig->SetPosition(110'000);
  rig.Settle();
  EXPECT_THAT(rig.TakeSignals(), testing::Contains("Stopped").Times(1));
}

// A player that runs on past the end of its range, as it does with the stop at the end off, runs on
// through a change in silence: nothing heard before it is heard again, nor the media past the end.
TEST(DeviceChange, APlayerThatRunsOnPastTheEndGoesOnInSilence) {
  constexpr long long kMiddle = 100'000;
  constexpr long long kReach = 20 * 512;
  const struct {
    const char* mName;
    float mSpeed;
    long mBlocksPastEnd;  // The latency holds the clock four blocks behind rendering.
  } cases[] = {{"rendering has reached the end", 1, 1},
               {"play has run on past the end", 1, 12},
               {"reverse play has run on past the start", -1, 12}};
  for (const auto& each : cases) {
    for (const bool newDevice : {false, true}) {
      SCOPED_TRACE(testing::Message() << each.mName << (newDevice ? ", new device" : ""));
      PlayerRig rig({.mDevice = {.mOutputLatency = 2048}});
      rig->SetSpeed(each.mSpeed);
      rig->Start(kMiddle, kMiddle + kReach, kMiddle - kReach, false);
      rig.Settle();
      const long long limit = kMiddle + (each.mSpeed > 0 ? kReach : -kReach);
      const Stretch range =
          each.mSpeed > 0 ? Stretch{kMiddle, limit} : Stretch{kMiddle - 1, limit - 1};
      ASSERT_THAT(rig.Play(kReach / 512 + each.mBlocksPastEnd).GetStretches(), ElementsAre(range));
      std::optional<ScriptedDevice> other;
      if (newDevice) {
        other.emplace();
      } else {
        orvaudiodevice::SetIOBlockSize(1024);
      }
      rig.Settle();
      const long long before = rig->GetPosition();
      Heard after;
      for (int block = 0; block < 10; ++block) {
        after.Append(newDevice ? other->Pull() : rig.mDevice.Pull());
        rig.Settle();
      }
      EXPECT_THAT(after.GetStretches(), IsEmpty());
      EXPECT_TRUE(rig->IsPlaying());
      EXPECT_GT((rig.GetSettledPosition() - before) * static_cast<long long>(each.mSpeed), 0);
      EXPECT_EQ(rig->GetEndTime(), kMiddle + kReach);
      EXPECT_EQ(rig->GetLoopBackTime(), kMiddle - kReach);
    }
  }
}

TEST(DeviceChange, ASecondChangeDuringTheRestartIsJustAsInvisible) {
  PlayerRig rig;
  rig.Start();
  rig.Play(20);
  const long long position = rig->GetPosition();
  rig.TakeSignals();

  orvaudiodevice::SetIOBlockSize(1024);
  orvaudiodevice::SetIOBlockSize(64);
  // Within the first block of 64.
  const Heard heard = rig.Play(10);
  EXPECT_THAT(heard.GetStretches(), ElementsAre(Stretch{position + 64, position + 640}));
  EXPECT_TRUE(FadesIn(heard.mChannels.at(0), position, 64));
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(false)", "Streaming(true)"));
}

// The host hears once that the streaming has ended: a pause at this long a latency is a stop that
// waits for its restart, and ends it already.
TEST(DeviceChange, StopsAPausedPlayer) {
  for (const long latency : {0, 9600}) {
    for (const bool lost : {false, true}) {
      SCOPED_TRACE(testing::Message() << latency << (lost ? ", lost" : ""));
      PlayerRig rig({.mDevice = {.mOutputLatency = latency}});
      rig.Start();
      rig.TakeSignals();
      rig.WhileDeviceRuns([&] { rig->Pause(); });
      std::optional<ScriptedDevice> other;
      if (lost) {
        rig.mDevice.Unplug();
        ASSERT_TRUE(ServeUntil([] { return orvaudiodevice::IsNullAudioDevice(false); }));
        orvplayer::MainThread::Flush();
      } else {
        other.emplace();
      }
      ExpectStopped(rig);
      EXPECT_FALSE(other && other->IsRunning());
    }
  }
}

TEST(DeviceChange, StopsAPlayerOnTheNullDevice) {
  PlayerRig rig({.mDevice = {.mPluggedIn = false}});
  rig.Start();
  rig.TakeSignals();
  rig.mDevice.PlugIn();
  orvaudiodevice::LoadDefaultDevice();
  ExpectStopped(rig);

  rig.Start();
  EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * 512}));
}

TEST(DeviceChange, StopsAPlayerWhoseStreamHasALongDelay) {
  PlayerRig rig;
  rig->SetMasterPlaybackStream(new DelayedStream);
  rig.Start();
  rig.TakeSignals();
  const ScriptedDevice other;
  ExpectStopped(rig);
}

TEST(DeviceChange, MonitoringMovesToTheNewDevice) {
  for (const bool playing : {false, true}) {
    PlayerRig rig;
    rig->SetInputMonitoring(true);
    if (playing) rig.Start();
    const ScriptedDevice other;
    rig.Settle();
    EXPECT_TRUE(rig->IsInputMonitoring());
    EXPECT_EQ(rig->IsPlaying(), playing);
    EXPECT_TRUE(other.IsInputOpen());
    EXPECT_FALSE(rig.mDevice.IsInputOpen());
  }
}

TEST(DeviceChange, LeavesAStoppedPlayerAlone) {
  PlayerRig rig;
  ScriptedDevice other;
  EXPECT_THAT(rig.TakeSignals(), IsEmpty());
  EXPECT_FALSE(other.IsRunning());
  rig.Start();
  EXPECT_THAT(FindStretches(other.Pull()[0]), ElementsAre(Stretch{0, 512}));
}

TEST(DeviceLoss, StopsThePlayerWhichCanThenRunOnTheNullDevice) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  rig.TakeSignals();
  rig.mDevice.Unplug();
  ASSERT_TRUE(ServeUntil([] { return orvaudiodevice::IsNullAudioDevice(false); }));
  // The stop that waited for a restart ended the streaming, and the one that gives the restart up
  // tells the host.
  EXPECT_THAT(rig.TakeSignals(), ElementsAre("Streaming(false)", "Stopped"));
  EXPECT_FALSE(rig->WillRestart());
  EXPECT_TRUE(rig->GetSyncStreamingStateToMasterClock());

  rig.Start();
  EXPECT_TRUE(WaitUntil([&] { return rig->GetPosition() > 0; }));
}

// A lost device plays none of what it held: the position stays with what was heard.
TEST(DeviceLoss, KeepsThePositionThatWasHeard) {
  PlayerRig rig({.mDevice = {.mOutputLatency = 2048}});
  rig.Start();
  rig.Play(20);
  const long long heard = rig.GetSettledPosition();
  rig.mDevice.Unplug();
  ASSERT_TRUE(ServeUntil([] { return orvaudiodevice::IsNullAudioDevice(false); }));
  orvplayer::MainThread::Flush();
  EXPECT_LE(rig->GetPosition(), heard + 512);
}

TEST(DeviceLoss, ADeviceThatFailsToStartStopsThePlayer) {
  PlayerRig rig;
  rig.mDevice.Break();
  rig->Start();
  ASSERT_TRUE(ServeUntil([] { return orvaudiodevice::IsNullAudioDevice(false); }));
  orvplayer::MainThread::Flush();
  EXPECT_EQ(rig.TakeSignals().back(), "Stopped");
  EXPECT_FALSE(rig->IsPlaying());
}

}  // namespace
}  // namespace orvtest
