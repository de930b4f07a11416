// Starting the library up and shutting it down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using testing::Contains;
using testing::ElementsAre;

TEST(Library, AFalseFlagSwitchesItsOptionOffAtTheFirstCallOnly) {
  for (const bool first : {false, true}) {
    const ScriptedDevice device;
    EXPECT_TRUE(orvplayer::Initialize(first, !first));
    const auto player = orvplayer::PlayerFactory::Create(440, 48000, 1000);
    EXPECT_TRUE(orvplayer::Initialize(false, false));

    EXPECT_EQ(device.GetCounters().mFirstOptionSwitchedOff, first ? 0 : 1);
    EXPECT_EQ(device.GetCounters().mSecondOptionSwitchedOff, first ? 1 : 0);
    EXPECT_EQ(AudioDeviceRenderer::Instance().GetPlayer(), player);
    orvplayer::Terminate();
    orvplayer::Terminate();
    EXPECT_FALSE(orvaudiodevice::GetCurrentDevice());
  }
}

TEST(Library, FallsBackToTheNullDevice) {
  const ScriptedDevice device({.mPluggedIn = false});
  EXPECT_TRUE(orvplayer::Initialize(true, true));
  EXPECT_TRUE(orvaudiodevice::IsNullAudioDevice(false));
  EXPECT_EQ(orvaudiodevice::GetCurrentDevice()->GetIOBlockSize(), 1024);
  EXPECT_EQ(orvaudiodevice::GetCurrentDevice()->GetSampleRate(), 44100);
  orvplayer::Terminate();
}

TEST(Library, PlaysAfterEachNewStartAndKeepsNothingOfTheLast) {
  for (int round = 0; round < 3; ++round) {
    boost::weak_ptr<PositionRenderer> audio;
    boost::weak_ptr<FrameNumberRenderer> video;
    {
      PlayerRig rig({.mVideo = true});
      audio = rig.mAudio;
      video = rig.mPrefetchVideo;
      rig.Start();
      EXPECT_THAT(rig.Play(4).GetStretches(), ElementsAre(Stretch{0, 4 * 512}));
    }
    EXPECT_TRUE(audio.expired());
    EXPECT_TRUE(video.expired());
  }
}

TEST(Library, TerminateStopsAPlayerInAnyStateForGood) {
  const std::pair<const char*, std::function<void(PlayerRig&)>> states[] = {
      {"pre-rolling",
       [](PlayerRig& rig) {
         rig.mAudio->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
         rig.mPrefetchVideo->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
         rig->Start();
         ASSERT_TRUE(WaitUntil([&] { return rig.mPrefetchVideo->GetNumWaiting() > 0; }));
       }},
      {"playing", [](PlayerRig& rig) { rig.Start(); }},
      {"paused",
       [](PlayerRig& rig) {
         rig.Start();
         rig.WhileDeviceRuns([&] { rig->Pause(); });
       }},
      {"playing, but no longer the one connected",
       [](PlayerRig& rig) {
         rig.Start();
         orvplayer::PlayerFactory::Create(440, 48000, 48000)->Start();
       }},
  };
  for (const auto& [name, enter] : states) {
    SCOPED_TRACE(name);
    PlayerRig rig({.mVideo = true});
    rig->GetStoppedSignal().connect([&](const auto&) { rig->Start(); });
    enter(rig);
    orvplayer::Terminate();

    EXPECT_THAT(rig.TakeSignals(), Contains("Stopped").Times(1));
    EXPECT_FALSE(rig->IsStartPending() || rig->IsPlaying() || rig->IsPaused());
    EXPECT_FALSE(rig.mDevice.IsRunning());
  }
}

TEST(Library, TerminateEndsAScrub) {
  PlayerRig rig;
  rig->StartScrubbing();
  rig->SetPosition(1000);
  rig->SetPosition(2000);
  orvplayer::Terminate();
  EXPECT_FALSE(rig->IsScrubbing());
}

TEST(Library, AHostMayTerminateWhenItHearsOfAStop) {
  for (const bool deviceLost : {false, true}) {
    PlayerRig rig;
    bool terminated = false;
    rig->GetStoppedSignal().connect([&](const auto&) {
      orvplayer::Terminate();
      terminated = true;
    });
    rig.Start();
    deviceLost ? rig.mDevice.Unplug() : rig->StopSynchronous(true, true);
    EXPECT_TRUE(ServeUntil([&] { return terminated; }));
  }
}

}  // namespace
}  // namespace orvtest
