// An editor's user at work: bursts of transport calls and drags of sixty changes a second, all with
// sane values. A model of a few lines says what the user asked for last; once the player has
// settled, its state, position, sound and picture must agree with it.
//
// The test's name carries its seed. ORV_INTENT_SEEDS="first count" runs other seeds, and
// ORV_STRESS_LOG prints each gesture. A seed fixes the gestures, not the timing of the threads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "player/stress/seeds.h"
#include "player/transport/editing.h"
#include "support/stream_access.h"

namespace orvtest {
namespace {

using orvplayer::Player;

constexpr int kGesturesPerSchedule = 14;
constexpr unsigned kSeedsInEveryRun = 8;
constexpr long kBlocksPerDragStep = 2;  // About sixty changes a second.
constexpr long kBlocksJudged = 4;
constexpr long long kStartTime = 30 * kSecond;
constexpr Region kRegion{20 * kSecond, 58 * kSecond};

// What the user asked for last.
struct Intent {
  enum class State { kStopped, kPlaying, kPaused };

  State mState = State::kStopped;
  long long mPosition = 0;  // While playing, where play has come to by the device's blocks.
  float mSpeed = 1;
  // Since the host's start: the fastest pace, and whether the pace has changed or been fractional.
  // The clock starts a device block late, and keeps that lead in media time through later changes
  // of pace; the streams take a new pace up with their next block, so each change can move the
  // clock against the sound by a fraction of a block more.
  float mFastestPace = 1;
  bool mPaceMoved = false;

  void SetSpeed(float speed) {
    mPaceMoved = mPaceMoved || speed != mSpeed || speed != std::round(speed);
    mSpeed = speed;
    mFastestPace = std::max(mFastestPace, std::abs(speed));
  }
  void StartClock() {
    mFastestPace = std::abs(mSpeed);
    mPaceMoved = mSpeed != std::round(mSpeed);
  }
  void Advance(long blocks) {
    if (mState == State::kPlaying) mPosition += std::llround(mSpeed * blocks * kBlockSize);
  }
};

std::ostream& operator<<(std::ostream& out, Intent::State state) {
  return out << (state == Intent::State::kPlaying  ? "playing"
                 : state == Intent::State::kPaused ? "paused"
                                                   : "stopped");
}

struct Setting {
  long mLatency;
  bool mMME;
  bool mSlowRenderers;
  bool mPlayList;
};

Setting ChooseSetting(std::mt19937_64& random) {
  const auto oneIn = [&](unsigned chances) { return random() % chances == 0; };
  const long latencies[] = {0, kShortLatency, kShortLatency, kRestartLatency};
  return {latencies[random() % 4], oneIn(4), oneIn(3), oneIn(3)};
}

class Hand {
 public:
  explicit Hand(unsigned seed)
      : mRandom(seed),
        mSetting(ChooseSetting(mRandom)),
        mRig({.mDevice = {.mClassID = mSetting.mMME ? orvaudiodevice::kDeviceClassMME
                                                    : orvaudiodevice::MakeDeviceClassID("test"),
                          .mOutputLatency = mSetting.mLatency},
              .mVideo = true}) {
    if (mSetting.mSlowRenderers) {
      mRig.mAudio->SetBehaviour(
          {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(3)});
      mRig.mPrefetchVideo->SetBehaviour(
          {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(8)});
    }
    mRig->EnableDisplayCallbacks(true);
    mRig->SetStartTime(kStartTime);
  }

  void Run() {
    for (int count = 0; count < kGesturesPerSchedule && !testing::Test::HasFailure(); ++count) {
      Gesture();
      Judge();
    }
  }

 private:
  long long Below(long long limit) {
    return static_cast<long long>(mRandom() % static_cast<unsigned long long>(limit));
  }
  // Far enough from both ends that no check meets one.
  long long Place() { return 10 * kSecond + Below(40 * kSecond); }
  float Speed() {
    const float speeds[] = {1, 1, -1, 0.5F, 1.5F, 2, -2};
    return speeds[Below(std::ssize(speeds))];
  }

  void Log(const char* gesture) {
    if (std::getenv("ORV_STRESS_LOG")) std::fprintf(stderr, "%s\n", gesture);
  }

  void Play(long blocks) {
    mRig.Play(blocks);
    mIntent.Advance(blocks);
  }

  void Gesture() {
    if (mIntent.mPosition < 8 * kSecond || mIntent.mPosition > 52 * kSecond) {
      Log("SetPosition, away from the ends");
      mRig->SetPosition(mIntent.mPosition = Place());
      return;
    }
    switch (Below(7)) {
      case 0:
        return Burst();
      case 1:
        return DragSpeed();
      case 2:
        return DragPosition();
      case 3:
        return Scrub();
      default:
        return Burst();
    }
  }

  // One to four calls in a row, as quick keys give them.
  void Burst() {
    for (long long calls = 1 + Below(4); calls > 0; --calls) {
      using State = Intent::State;
      switch (Below(6)) {
        case 0:
          Log("Start");
          if (mIntent.mState == State::kStopped) {
            const bool list = mSetting.mPlayList && mIntent.mSpeed > 0;
            if (list) SetPlayList();
            // A play list makes its first region's start the start time, and tells the host so.
            mIntent.mPosition = list ? kRegion.mStart : mRig->GetStartTime();
            mIntent.StartClock();
          }
          mRig->Start();
          mIntent.mState = State::kPlaying;
          // A pause while the host's own start pre-rolls does nothing, which the host can see.
          return;
        case 1:
          Log("Pause");
          mRig.WhileDeviceRuns([&] { mRig->Pause(); });
          if (mIntent.mState == State::kPlaying) mIntent.mState = State::kPaused;
          break;
        case 2:
          Log("Unpause");
          mRig.WhileDeviceRuns([&] { mRig->Unpause(); });
          if (mIntent.mState == State::kPaused) mIntent.mState = State::kPlaying;
          break;
        case 3:
          Log("StopSynchronous");
          mRig->StopSynchronous(true, true);
          // Only a stop that stops anything resets the speed.
          if (mIntent.mState != State::kStopped) mIntent.mSpeed = 1;
          mIntent.mState = State::kStopped;
          break;
        case 4:
          mIntent.mPosition = Place();
          Log(("SetPosition " + std::to_string(mIntent.mPosition)).c_str());
          mRig->SetPosition(mIntent.mPosition);
          break;
        default:
          mIntent.SetSpeed(Speed());
          Log(("SetSpeed " + std::to_string(mIntent.mSpeed)).c_str());
          mRig->SetSpeed(mIntent.mSpeed);
          break;
      }
    }
  }

  void DragSpeed() {
    Log("DragSpeed");
    const float from = mIntent.mSpeed > 0 ? 1.0F : -1.0F;
    for (int step = 0; step < 30; ++step) {
      mIntent.SetSpeed(from * (1 + static_cast<float>(Below(100)) / 100));
      mRig->SetSpeed(mIntent.mSpeed);
      Play(kBlocksPerDragStep);
    }
  }

  // The play head dragged as a slider: a seek every few hundredths of a second.
  void DragPosition() {
    Log("DragPosition");
    long long position = Place();
    for (int step = 0; step < 30; ++step) {
      position += (step < 15 ? 1 : -1) * 3000;
      mIntent.mPosition = position;
      mRig->SetPosition(position);
      Play(kBlocksPerDragStep);
    }
  }

  void Scrub() {
    Log("Scrub");
    mRig->StartScrubbing();
    long long position = Place();
    for (int step = 0; step < 20; ++step) {
      mRig->SetPosition(position += 2000);
      mRig.Play(kBlocksPerDragStep);
    }
    mRig->StopScrubbing();
    mIntent.mPosition = position;
  }

  void SetPlayList() { mRig->SetPlayListData(MakePlayList({kRegion})); }

  // Lets the player settle, then holds it to the intent.
  void Judge() {
    using State = Intent::State;
    Play(24);
    if (std::getenv("ORV_STRESS_LOG")) {
      std::fprintf(stderr,
                   "  at %lld, speed %g, wanted at %lld, latency %ld, MME %d, slow %d, list %d\n",
                   mRig->GetPosition(), mRig->GetSpeed(), mIntent.mPosition, mSetting.mLatency,
                   mSetting.mMME, mSetting.mSlowRenderers, mSetting.mPlayList);
    }
    SCOPED_TRACE(testing::Message() << "the user wanted it " << mIntent.mState << " at "
                                    << mIntent.mPosition << " and speed " << mIntent.mSpeed);
    const bool playing = mRig->IsPlaying() && !mRig->IsPaused();
    EXPECT_EQ(playing, mIntent.mState == State::kPlaying);
    EXPECT_EQ(mRig->IsPaused(), mIntent.mState == State::kPaused);
    EXPECT_EQ(mRig->GetSpeed(), mIntent.mSpeed);

    // The position lags the intent by the latency after each change, and a pause leads it by the
    // latency at a pace that may since have changed.
    const double pace = std::max(1.0F, std::abs(mIntent.mSpeed));
    const double fastest = std::max(1.0F, mIntent.mFastestPace);
    const auto lag =
        std::llround(pace * static_cast<double>(mSetting.mLatency + 4 * kBlockSize + kJumpLoss) +
                     fastest * static_cast<double>(mSetting.mLatency));
    if (mIntent.mState == State::kPlaying) {
      EXPECT_LE(std::abs(mRig->GetPosition() - mIntent.mPosition), lag);
      AwaitRenderers();
      JudgeSound();
    } else if (mIntent.mState == State::kPaused) {
      // A pause keeps whatever the device had played, which the user takes as it comes.
      EXPECT_LE(std::abs(mRig->GetPosition() - mIntent.mPosition), lag);
      mIntent.mPosition = mRig->GetPosition();
      EXPECT_THAT(mRig.Play(4).GetStretches(), testing::IsEmpty());
      EXPECT_EQ(mRig->GetPosition(), mIntent.mPosition);
    } else {
      EXPECT_THAT(mRig.Play(4).GetStretches(), testing::IsEmpty());
      mIntent.mPosition = mRig->GetPosition();
    }
    JudgePicture();
    if (mIntent.mState == State::kPlaying) mIntent.mPosition = mRig->GetPosition();
  }

  // These blocks come far faster than a device's, and no user hears a place before its renderer
  // has answered for it, nor before the device has played out what it held meanwhile. A restart
  // that a later seek overtook fills the queue for the older place, and only the device's next
  // block finds the miss that restarts it for the newer one.
  void AwaitRenderers() {
    if (!mSetting.mSlowRenderers) return;
    orvplayer::AudioPlaybackStream& audio = mRig.GetAudioStream();
    const auto& queue = FirstQueue(audio);
    // What the judge is about to play as well.
    const long blocks = 1 + mSetting.mLatency / kBlockSize + kBlocksJudged;
    const auto ahead = std::llround(mIntent.mSpeed * static_cast<float>(blocks * kBlockSize));
    EXPECT_TRUE(ServeUntil([&] {
      const long long position = audio.GetCurrentRenderPosition();
      const auto holds = [&](long long time) {
        return queue.GetQueue()->HoldsRenderedFrame(
            queue.FrameFromTime(time, audio.GetSampleSize()));
      };
      const bool settled = queue.GetPrefetchBehind() == 0 && !queue.IsJumpPending() &&
                           mRig.mAudio->GetNumWaiting() == 0;
      if (!settled) return false;
      if (!holds(position)) {
        Play(1);
        return false;
      }
      return holds(position + ahead);
    }));
    Play(1 + mSetting.mLatency / kBlockSize);
  }

  void JudgeSound() {
    const std::vector<float> heard = mRig.Play(kBlocksJudged).mChannels[0];
    if (std::getenv("ORV_STRESS_LOG")) {
      for (std::size_t i = 0; i < heard.size(); i += 256) std::fprintf(stderr, " %g", heard[i]);
      std::fprintf(stderr, "\n");
    }
    mIntent.Advance(kBlocksJudged);
    ASSERT_FALSE(heard.empty());
    const float direction = mIntent.mSpeed > 0 ? 1.0F : -1.0F;
    const auto back = std::ranges::adjacent_find(
        heard, [&](float a, float b) { return (b - a) * direction < -1; });
    EXPECT_EQ(back, heard.end()) << "the sound goes back from " << *back;
    const float audible = heard.back() - mIntent.mSpeed * static_cast<float>(mSetting.mLatency);
    const float pace = std::max({1.0F, std::abs(mIntent.mSpeed), mIntent.mFastestPace});
    const float blocks = mIntent.mPaceMoved ? 3 : 1;
    EXPECT_NEAR(audible, static_cast<float>(mRig.GetSettledPosition()),
                pace * blocks * kBlockSize + 2);
  }

  // Frames come on a thread of the player's own, a few of them late in play. Still, the last one
  // shown must be the one at the position.
  void JudgePicture() {
    constexpr long long kFramesLateInPlay = 4;
    const bool playing = mIntent.mState == Intent::State::kPlaying;
    const long long slack = playing ? kFramesLateInPlay : 0;
    EXPECT_TRUE(ServeUntil([&] {
      if (playing) Play(1);
      const std::vector<long long> frames = mRig.TakeFrames();
      if (!frames.empty()) mLastFrameShown = frames.back();
      return std::abs(mLastFrameShown - mRig->GetCurrentFrame()) <= slack;
    })) << "the frame at "
        << mRig->GetPosition() << " never came";
  }

  std::mt19937_64 mRandom;
  const Setting mSetting;
  PlayerRig mRig;
  Intent mIntent;
  long long mLastFrameShown = -1;
};

class Intents : public testing::TestWithParam<unsigned> {};

TEST_P(Intents, EndUpAsTheUserAskedLast) { Hand(GetParam()).Run(); }

INSTANTIATE_TEST_SUITE_P(Seed, Intents,
                         testing::ValuesIn(ChooseSeeds("ORV_INTENT_SEEDS", kSeedsInEveryRun)),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvtest
