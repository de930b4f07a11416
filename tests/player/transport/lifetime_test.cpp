// A host may release a player from any callback, and stop or start it from any on the main thread.
#include <boost/make_shared.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using orvplayer::Player;
using PlayerPtr = boost::intrusive_ptr<Player>;
using Call = std::function<void()>;

// Expires with the player.
std::weak_ptr<int> Watch(Player& player) {
  // Once this returns, the connected slot holds the only strong reference to the token, so the
  // token dies when the player's signal destroys its slots.
  const auto token = std::make_shared<int>();
  player.GetActivatedSignal().connect([token](const auto&) {});
  return token;
}

// Leaves the caller with the only reference.
PlayerPtr TakePlayer(PlayerRig& rig) {
  // The device renderer is disconnected first so that it no longer refers to the player. After the
  // exchange the rig has no player, so nothing may go through `rig->` until one is set again. A
  // caller that ignores the result drops the player on the spot.
  AudioDeviceRenderer::Instance().ConnectToPlayer(nullptr);
  return std::exchange(rig.mPlayer, nullptr);
}

// One way for the host to be called: how to listen for it, and how to make it come.
struct Callback {
  const char* mName;
  std::function<void(Player&, const Call&)> mConnect;
  // Done to a playing player. Only its last operation leads to the callback.
  std::function<void(Player&)> mProvoke;

  // Lets a failing test print the case's name.
  friend std::ostream& operator<<(std::ostream& out, const Callback& c) { return out << c.mName; }
};

// Takes the getter of any of the player's signals. The slot ignores whatever arguments the signal
// carries, so one helper serves them all.
template <class Signal>
auto On(Signal& (Player::*signal)()) {
  return [signal](Player& player, const Call& call) {
    (player.*signal)().connect([call](const auto&...) { call(); });
  };
}

// Like On(), for a signal of the stream that is the master when the test connects.
auto OnMaster(orvplayer::PlaybackStream::Signal<>& (orvplayer::PlaybackStream::*signal)()) {
  return [signal](Player& player, const Call& call) {
    (*player.GetMasterPlaybackStream().*signal)().connect([call](const auto&) { call(); });
  };
}

// One signal tells of both the start and the end of streaming, so the value that isn't wanted is
// filtered out here.
auto OnStreaming(bool wanted) {
  return [wanted](Player& player, const Call& call) {
    player.GetStreamingStateChangedSignal().connect([=](bool streaming) {
      if (streaming == wanted) call();
    });
  };
}

void Stop(Player& player) { player.StopSynchronous(true, true); }

// The fixture's player is playing already, so it has to stop before the signals of a start can
// come again.
void StartAnew(Player& player) {
  Stop(player);
  player.Start();
}

// The names become parts of test names, so they must be unique and made of letters and digits
// only.
const Callback kCallbacks[] = {
    {"PreRollStarted", On(&Player::GetPreRollStartedSignal), StartAnew},
    {"StreamReady", OnMaster(&orvplayer::PlaybackStream::GetStreamReadySignal), StartAnew},
    {"StreamStarted", OnMaster(&orvplayer::PlaybackStream::GetStartedSignal), StartAnew},
    {"StreamingAtStart", OnStreaming(true), StartAnew},
    {"StreamingAtResume", OnStreaming(true),
     [](Player& player) {
       // The pause reports false, which OnStreaming(true) passes over, so it is the resume that
       // leads to the callback.
       player.Pause();
       player.Unpause();
     }},
    {"Started", On(&Player::GetStartedSignal), StartAnew},
    {"StreamingEnds", OnStreaming(false), Stop},
    {"Stopped", On(&Player::GetStoppedSignal), Stop},
    {"StoppedAtTheEnd", On(&Player::GetStoppedSignal),
     [](Player& player) {
       player.SetStopAtEndTime(true);
       player.SetEndTime(10'000);
     }},
    {"StartTimeChanged", On(&Player::GetStartTimeChangedSignal),
     [](Player& player) { player.SetStartTime(1); }},
    {"PlayRangeChanged", On(&Player::GetPlayRangeChangedSignal),
     [](Player& player) { player.SetPlayRange(0, 2'000'000); }},
    {"LoopingChanged", On(&Player::GetLoopingChangedSignal),
     [](Player& player) { player.SetLooping(true); }},
    {"MonitoringChanged", On(&Player::GetInputMonitoringChangedSignal),
     [](Player& player) { player.SetInputMonitoring(true); }},
    {"ScrubbingStarted", On(&Player::GetScrubbingStartedSignal),
     [](Player& player) { player.StartScrubbing(); }},
    {"ScrubbingStopped", On(&Player::GetScrubbingStoppedSignal),
     [](Player& player) {
       player.StartScrubbing();
       player.StopScrubbing();
     }},
    {"Deactivated", On(&Player::GetDeactivatedSignal), [](Player& player) { player.Deactivate(); }},
    {"Error",
     [](Player& player, const Call& call) { player.SetErrorCallback([call](long) { call(); }); },
     [](Player& player) {
       // The signal being raised belongs to the stream, and the callback may release the player.
       // This reference keeps the stream, and with it the signal, until the call has returned.
       const auto master = player.GetMasterPlaybackStream();
       master->GetAbortPlaybackSignal()(master, -1);
     }},
};

// The second parameter is the output latency.
class FromACallback : public testing::TestWithParam<std::tuple<Callback, long>> {
 protected:
  FromACallback() { mRig.Start(); }

  // Returns when the callback has come, and has done `action`.
  void Run(Player& player, const Call& action) {
    // `player` may be gone once the callback has run, so nothing below touches it after mProvoke.
    // What is waited for is a member of the fixture.
    const Callback& callback = std::get<0>(GetParam());
    callback.mConnect(player, [this, action] {
      // The flag is set before the action runs, because the action may raise the same signal
      // again: a start from inside "Started" would otherwise start without end.
      if (!std::exchange(mCalled, true)) action();
    });
    mRig.WhileDeviceRuns([&] {
      callback.mProvoke(player);
      EXPECT_TRUE(ServeUntil([&] { return mCalled; }));
    });
  }

  bool mCalled = false;
  // Built before the constructor's body runs, which starts the player. Each test therefore finds a
  // player under way, with the latency of its case.
  PlayerRig mRig{{.mDevice = {.mOutputLatency = std::get<1>(GetParam())}, .mVideo = true}};
};

INSTANTIATE_TEST_SUITE_P(Lifetime, FromACallback,
                         testing::Combine(testing::ValuesIn(kCallbacks),
                                          testing::Values(0L, 4801L)),
                         [](const auto& test) {
                           // The "Started" case with a latency of 4801 is named Started4801.
                           return std::get<0>(test.param).mName +
                                  std::to_string(std::get<1>(test.param));
                         });

TEST_P(FromACallback, TheHostMayReleaseThePlayer) {
  const auto alive = Watch(*mRig.mPlayer);
  // Keeps the stream beyond its player, so that it can be asked at the end whether it was really
  // stopped.
  const auto audio = mRig->GetMasterPlaybackStream();
  // The pointer that TakePlayer returns is dropped at once, so the last outside reference goes
  // while the signal is still being delivered.
  Run(*mRig.mPlayer, [&] { TakePlayer(mRig); });
  EXPECT_TRUE(ServeUntil([&] { return alive.expired(); }));
  EXPECT_FALSE(audio->IsPlaying() || audio->IsStartPending());
}

TEST_P(FromACallback, TheHostMayStopThePlayer) {
  Run(*mRig.mPlayer, [&] { Stop(*mRig.mPlayer); });
  mRig.Settle();
  EXPECT_FALSE(mRig->IsPlaying() || mRig->IsPaused() || mRig->WillRestart());
  EXPECT_FALSE(mRig.GetAudioStream().IsPlaying() || mRig->GetVideoPlaybackStream()->IsPlaying());
  EXPECT_THAT(mRig.TakeSignals(), testing::Contains("Stopped"));
}

TEST_P(FromACallback, TheHostMayStartThePlayerAnew) {
  Run(*mRig.mPlayer, [&] {
    Stop(*mRig.mPlayer);
    // In the "Deactivated" case the player has just been deactivated, so it is connected and
    // activated again before it starts.
    AudioDeviceRenderer::Instance().ConnectToPlayer(mRig.mPlayer);
    mRig->Activate();
    mRig->Start(1'000'000, 2'000'000, 0, false);
  });
  // Nothing from the play before the callback may be heard. With no sound at all, at() throws and
  // the test fails.
  EXPECT_GE(mRig.Play(20).GetStretches().at(0).mFirst, 1'000'000);
  EXPECT_GT(mRig->GetPosition(), 1'000'000);
}

TEST(Lifetime, AStopFromInsideAPauseIsNotFollowedByARestart) {
  PlayerRig rig({.mDevice = {.mOutputLatency = 4801}});
  rig.Start();
  // The slot stops the player at either value, so it also runs inside the pause. A stop within a
  // stop must still signal "Stopped" just once.
  rig->GetStreamingStateChangedSignal().connect([&](bool) { Stop(*rig.mPlayer); });
  rig->Pause();
  EXPECT_THAT(rig.TakeSignals(), testing::Contains("Stopped").Times(1));
  EXPECT_FALSE(rig->WillRestart());
}

// On the library's threads

TEST(Lifetime, TheDisplayCallbackMayReleaseThePlayer) {
  for (const bool playing : {false, true}) {
    PlayerRig rig({.mVideo = true});
    if (playing) rig.Start();
    Player& player = *rig.mPlayer;
    const auto alive = Watch(player);
    std::promise<PlayerPtr> handOver;
    player.SetDisplayBitmapCallback(
        [last = std::make_shared<std::future<PlayerPtr>>(handOver.get_future())](const auto&) {
          if (last->valid()) last->get();
        });
    player.EnableDisplayCallbacks(true);
    rig.Play(8);
    handOver.set_value(TakePlayer(rig));
    EXPECT_TRUE(ServeUntil([&] { return alive.expired(); }));
  }
}

// Drops the reference that it is handed, inside its first request.
class ReleasingRenderer : public PositionRenderer {
 public:
  ReleasingRenderer() : PositionRenderer(48000, 2) {}

  void RenderAudioAtTime(const conduit::RenderCompletion& completion,
                         const orvcore::utility::Guid& id, const Seconds& time) override {
    // Waits for the test to hand over the player and drops it before the request is rendered, so
    // the answer goes to a player that may be gone.
    if (mLast.valid()) mLast.get();
    PositionRenderer::RenderAudioAtTime(completion, id, time);
  }

  // Must stay declared before mLast, whose initializer takes the future from it.
  std::promise<PlayerPtr> mHandOver;

 private:
  std::future<PlayerPtr> mLast = mHandOver.get_future();
};

TEST(Lifetime, ARenderRequestMayReleaseThePlayer) {
  PlayerRig rig;
  auto audio = boost::make_shared<ReleasingRenderer>();
  rig.mPlayer = orvplayer::PlayerFactory::Create(audio, audio->GetOptions(), rig.mPrefetchVideo,
                                                 rig.mDisplayVideo, {25, 1}, 60);
  rig->Start();
  // Handed over only after Start() has returned. A request that comes earlier waits for it on its
  // own thread.
  audio->mHandOver.set_value(TakePlayer(rig));
  EXPECT_TRUE(WaitUntil([&] { return !audio->GetRequestedTimes().empty(); }));
  // A count of one means that only the test still holds the renderer, so the player and its
  // streams have let go of it.
  EXPECT_TRUE(ServeUntil([&] { return audio.use_count() == 1; }));
}

TEST(Lifetime, AFrameMayArriveAfterThePlayerHasGone) {
  PlayerRig rig({.mVideo = true});
  rig.mDisplayVideo->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  rig->EnableDisplayCallbacks(true);
  const auto alive = Watch(*rig.mPlayer);
  TakePlayer(rig);
  EXPECT_TRUE(alive.expired());
  // True says that a request was still waiting to be answered, so the frame does arrive after the
  // player's end.
  EXPECT_TRUE(rig.mDisplayVideo->Answer());
  EXPECT_THAT(rig.TakeFrames(), testing::IsEmpty());
}

TEST(Lifetime, SignalsThatAreWaitingDoNotKeepAStoppedPlayerAlive) {
  PlayerRig rig;
  const auto alive = Watch(*rig.mPlayer);
  rig->Start();
  ASSERT_TRUE(ServeUntil([&] { return rig->IsPlaying(); }));
  rig->StopSynchronous(true, false);
  TakePlayer(rig);
  // Checked at once, without serving the main thread after the stop: a waiting signal that owned
  // the player would still hold it here.
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace orvtest
