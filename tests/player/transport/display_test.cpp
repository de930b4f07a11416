// The frames that reach the host, during play and while the player stands still.
#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <thread>

#include "player/transport/editing.h"
#include "support/stream_access.h"

namespace orvtest {
namespace {

using orvplayer::VideoFrameDisplayInfo;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using Frames = std::vector<long long>;

class Display : public testing::Test {
 protected:
  explicit Display(long long seconds = 10) : mRig({.mSeconds = seconds, .mVideo = true}) {}

  [[nodiscard]] bool AwaitFrame(const std::function<long long()>& frame) {
    return ServeUntil([&] {
      Collect();
      return !mShown.empty() && mShown.back() == frame();
    });
  }
  [[nodiscard]] bool AwaitFrame(long long frame) {
    return AwaitFrame([frame] { return frame; });
  }

  void Collect() {
    for (const ShownFrame& shown : mRig.TakeShownFrames()) {
      mShown.push_back(shown.mFrame);
      std::ranges::rotate(mLeads, mLeads.begin() + 1);
      mLeads.back() = shown.mLead;
    }
  }

  // How far the last frame may have fallen due early: the clock that chose it was led by the
  // latency of one of the hand-offs before it.
  long long GetLead() const { return std::ranges::max(mLeads); }

  // Plays in steps shorter than a frame. Each frame that falls due must be shown, within one of the
  // audio, save those that the picture has passed already: the first, which a jump may find still
  // being rendered; those before the frame at which the queue restarted after it, which is where
  // play would be after a pre-roll as long as the last one; and those that a slow hand-off led the
  // clock past.
  void Watch(long blocks) {
    const auto video = mRig->GetVideoPlaybackStream();
    const long long lastFrame = video->GetDuration() - 1;
    const auto due = [&] { return video->GetCurrentFrame(); };
    // Ahead of `frame` in the direction of play, by at most `reach` frames.
    const auto isAhead = [&](long long frame, long long of, long long reach) {
      const long long ahead = video->GetSpeed() < 0 ? of - frame : frame - of;
      return ahead > 0 && ahead <= reach;
    };
    const auto isSteppedOver = [&](long long frame) {
      const auto& queue = FirstQueue(*video);
      return !queue.IsJumpPending() && queue.GetQueue()->IsReady() &&
             isAhead(queue.GetQueue()->GetFrameToFlush(), frame, kSecond / kSamplesPerPicture);
    };
    mRig.Play(3);
    ASSERT_TRUE(WaitUntil([&] { return video->IsStreamReady(); }));
    long long first = due();
    bool caughtUp = false;
    for (long block = 0; block < blocks; ++block) {
      RunRefillPass(*video);
      const Heard heard = mRig.Play(1);
      if (due() == first || due() > lastFrame) continue;
      first = orvplayer::kNone;
      bool passed = false;
      const auto isDealtWith = [&] {
        Collect();
        const long long frame = due();
        const long long shown = mShown.empty() ? orvplayer::kNone : mShown.back();
        passed = isAhead(shown, frame, GetLead()) || (!caughtUp && isSteppedOver(frame));
        return shown == frame || passed;
      };
      ASSERT_TRUE(ServeUntil(isDealtWith)) << "frame " << due();
      if (passed) continue;
      caughtUp = true;
      // The clock lags by up to a block, so just after a seam it may still lie before it. It may
      // also be where the block ends, which at a seam is where the next pass begins.
      const std::vector<float>& samples = heard.mChannels[0];
      const auto isNear = [&](float sample) {
        return std::abs(PositionOf(sample) / kSamplesPerPicture - mShown.back()) <= 1 + GetLead();
      };
      const float speed = video->GetSpeed();
      const long long end =
          orvplayer::WrapPosition(PositionOf(samples.back()), speed < 0 ? -1 : 1, mRig->IsLooping(),
                                  mRig->GetLoopBackTime(), mRig->GetEndTime(), speed);
      ASSERT_TRUE(isNear(samples.back()) || isNear(samples.front()) || isNear(mEarlierSample) ||
                  isNear(SampleAt(end)))
          << "frame " << mShown.back() << " for sample " << PositionOf(samples.back());
      mEarlierSample = samples.front();
    }
    EXPECT_THAT(video->GetDroppedFrameInfo(), IsEmpty());
  }

  PlayerRig mRig;
  Frames mShown;
  std::array<long long, 3> mLeads{};
  float mEarlierSample = 0;
};

class DisplayOfAClip : public Display {
 protected:
  DisplayOfAClip() : Display(2) {}
};

TEST_F(Display, FollowsTheSoundAtEverySpeedAndAfterSeeks) {
  mRig->EnableDisplayCallbacks(true);
  mRig.Start();
  Watch(60);
  mRig->SetPosition(8 * kSecond);
  Watch(30);
  for (const float speed : {-1.0F, 0.5F, 2.0F}) {
    SCOPED_TRACE(speed);
    mRig->SetSpeed(speed);
    mRig->SetPosition(4 * kSecond);
    mRig.Settle();
    ASSERT_TRUE(WaitUntil([&] { return mRig->GetVideoPlaybackStream()->GetSpeed() == speed; }));
    Watch(40);
  }
}

TEST_F(DisplayOfAClip, ShowsEveryLapOfALoopOverTheWholeMedia) {
  mRig->EnableDisplayCallbacks(true);
  mRig->SetLooping(true);
  mRig.Start();
  Watch(400);
  EXPECT_EQ(std::ranges::count(mShown, 49), 2);
  EXPECT_EQ(std::ranges::count(mShown, 3), 3);
}

// A loop switched off late in a pass, with the next pass on its way, and the range opened a moment
// later: play goes on past the loop's edge without losing a frame there, in either direction.
TEST_F(Display, PlayThatLeavesALoopShowsEveryFramePastItsEdge) {
  constexpr long long kLoopBack = 2 * kSecond;
  constexpr long long kEnd = 5 * kSecond;
  const struct {
    float mSpeed;
    long long mBeyond;  // A frame past the edge.
  } cases[] = {{1.0F, 140}, {-1.0F, 35}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.mSpeed);
    mRig->StopSynchronous(true, true);
    mShown.clear();
    mRig->EnableDisplayCallbacks(true);
    mRig->SetPlayRange(kLoopBack, kEnd);
    mRig->SetLooping(true);
    mRig->SetSpeed(each.mSpeed);
    mRig->SetStartTime(each.mSpeed > 0 ? kLoopBack : kEnd);
    mRig.Start();
    Watch(500);
    mRig->SetLooping(false);
    Watch(30);
    mRig->SetPlayRange(0, 10 * kSecond);
    Watch(150);
    EXPECT_THAT(mShown, testing::Contains(each.mBeyond));
  }
}

// The video counts 25 time units a second, a unit a frame, so a loop may end inside a unit or at
// the start of one. The frame in which it ends plays in part, and one that begins at its end never.
class DisplayOfALoop : public Display, public testing::WithParamInterface<long long> {};

TEST_P(DisplayOfALoop, ShowsEachFrameThatItReachesAndAsksForNoOther) {
  constexpr long long kFramesPerSecond = kSecond / kSamplesPerPicture;
  const long long end = GetParam();
  const long long first = kFramesPerSecond;
  const long long last = (end - 1) / kSamplesPerPicture;
  mRig->EnableDisplayCallbacks(true);
  mRig->SetStartTime(kSecond);
  mRig->SetPlayRange(kSecond, end);
  mRig->SetLooping(true);
  mRig.Start();
  Watch(150);
  EXPECT_GE(std::ranges::count(mShown, last), 2);
  Frames asked;
  for (const auto& time : mRig.mPrefetchVideo->GetRequestedTimes()) {
    asked.push_back(boost::rational_cast<long long>(time * kFramesPerSecond));
  }
  EXPECT_THAT(asked, Each(IsWithin(first, last)));
}

INSTANTIATE_TEST_SUITE_P(InAFrameOrAtItsStart, DisplayOfALoop,
                         testing::Values(3 * kSecond / 2, 37 * kSamplesPerPicture));

TEST_F(Display, FollowsTheRegionThatIsHeard) {
  mRig->EnableDisplayCallbacks(true);
  mRig->SetPlayListData(
      MakePlayList({{6 * kSecond, 7 * kSecond}, {kSecond, 3 * kSecond / 2, 2}, {0, 9 * kSecond}}));
  mRig.Start();
  Watch(220);
  EXPECT_EQ(std::ranges::count(mShown, 30), 2);
  EXPECT_LT(mShown.back(), 25);
}

// Play may hold on a frame whose render the display found still under way: after a jump, while the
// sound that was on its way plays out, or between the device's blocks. Once it is rendered it is
// shown.
TEST_F(Display, AFrameRenderedAfterTheDisplayLookedForItIsShownWhilePlayHoldsOnIt) {
  constexpr long long kJumpFrame = 8 * kSecond / kSamplesPerPicture;
  const auto video = mRig->GetVideoPlaybackStream();
  mRig->EnableDisplayCallbacks(true);
  mRig.Start();
  Watch(20);
  mRig.mPrefetchVideo->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  mRig->SetPosition(8 * kSecond);
  for (int block = 0; block < 20 && video->GetCurrentFrame() != kJumpFrame; ++block) mRig.Play(1);
  ASSERT_EQ(video->GetCurrentFrame(), kJumpFrame);
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::count(mRig.mPrefetchVideo->GetRequestedTimes(),
                              boost::rational<long long>(8)) > 0;
  }));
  // Long enough for the display task to look for the frame a few times.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  mRig.mPrefetchVideo->SetBehaviour({});
  EXPECT_TRUE(AwaitFrame(kJumpFrame)) << "the picture stayed on frame " << mShown.back();
}

TEST_F(Display, APlayerThatStandsStillShowsTheFrameAtItsPosition) {
  mRig->EnableDisplayCallbacks(true);
  mRig->SetPosition(3 * kSecond);
  mRig->SetPosition(3 * kSecond + 5);
  mRig->SetPosition(10 * kSecond);
  ASSERT_TRUE(AwaitFrame(249));
  EXPECT_THAT(mShown, ElementsAre(0, 75, 249));
  EXPECT_LT(mRig.mDisplayVideo->GetRequestedTimes().back(), boost::rational<long long>(10));

  mRig.Start();
  mRig.WhileDeviceRuns([&] { mRig->Pause(); });
  mRig->SetPosition(7 * kSecond);
  EXPECT_TRUE(AwaitFrame(175));
}

TEST_F(Display, APositionSetWhileAFrameIsRenderedIsShownInTheEnd) {
  mRig.mDisplayVideo->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  mRig->EnableDisplayCallbacks(true);
  mRig->SetPosition(2 * kSecond);
  EXPECT_EQ(mRig.mDisplayVideo->GetNumWaiting(), 1U);
  mRig.mDisplayVideo->SetBehaviour({});
  ASSERT_TRUE(AwaitFrame(50));
  EXPECT_THAT(mShown, ElementsAre(0, 50));
}

// A hand that moves sixty times a second over a decoder that takes longer than half a second for a
// frame: the decoder never has more than one frame to do, and the last position is the next but one
// it is given.
TEST_F(Display, ADragFasterThanTheDecoderKeepsOneFrameInFlightAndEndsOnItsLastPosition) {
  auto& decoder = *mRig.mDisplayVideo;
  decoder.SetBehaviour(
      {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(600)});
  std::size_t mostWaiting = 0;
  const auto noteWaiting = [&] { mostWaiting = std::max(mostWaiting, decoder.GetNumWaiting()); };
  mRig->EnableDisplayCallbacks(true);
  mRig->StartScrubbing();
  long long position = kSecond;
  for (int move = 0; move < 150; ++move) {
    mRig->SetPosition(position += kSamplesPerPicture / 2);
    orvplayer::MainThread::Flush();
    noteWaiting();
    std::this_thread::sleep_for(std::chrono::milliseconds(16));  // The hand's pace.
  }
  const std::size_t requestsMade = decoder.GetRequestedTimes().size();
  mRig->StopScrubbing();
  ASSERT_TRUE(AwaitFrame([&] {
    noteWaiting();
    return position / kSamplesPerPicture;
  }));
  EXPECT_EQ(mostWaiting, 1U);
  EXPECT_LE(decoder.GetRequestedTimes().size(), requestsMade + 1);
}

// The renderer holds the frame asked for as a drag begins, as if it had lost it, until the player
// has asked by itself for the frame where the drag ended. Then the lost one is answered after all:
// its frame is shown only while nothing newer is, and it asks for nothing while the newer one is
// rendered. The player's own clock has to pass the time after which a request counts as lost.
TEST_F(Display, AFrameLostInADragIsAskedForAgainAndALateAnswerShowsNothingOlder) {
  const struct {
    std::vector<std::size_t> mAnswered;  // Which waiting request is answered next, oldest 0.
    long long mFrom, mTo, mThen;  // Seconds: where the drag begins and ends, and a move after.
    Frames mShown;
  } cases[] = {
      {{0, 0}, 2, 3, 4, {50, 75, 100}},  // A decoder that does one frame at a time.
      {{1, 0}, 6, 7, 8, {175, 200}},     // One that answers the newest first.
  };
  auto& decoder = *mRig.mDisplayVideo;
  mRig->EnableDisplayCallbacks(true);
  ASSERT_TRUE(AwaitFrame(0));
  for (const auto& drag : cases) {
    SCOPED_TRACE(drag.mFrom);
    mShown.clear();
    decoder.SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
    mRig->StartScrubbing();
    mRig->SetPosition(drag.mFrom * kSecond);
    mRig->SetPosition(drag.mTo * kSecond);
    mRig->StopScrubbing();
    const std::size_t asked = decoder.GetRequestedTimes().size();
    ASSERT_EQ(decoder.GetNumWaiting(), 1U);
    ASSERT_TRUE(ServeUntil([&] { return decoder.GetRequestedTimes().size() > asked; }));
    EXPECT_EQ(decoder.GetRequestedTimes().back(), boost::rational<long long>(drag.mTo));
    for (std::size_t left = drag.mAnswered.size(); const std::size_t index : drag.mAnswered) {
      ASSERT_TRUE(decoder.Answer(index));
      orvplayer::MainThread::Flush();
      EXPECT_EQ(decoder.GetNumWaiting(), --left);
      EXPECT_EQ(decoder.GetRequestedTimes().size(), asked + 1);
    }
    decoder.SetBehaviour({});
    mRig->SetPosition(drag.mThen * kSecond);
    ASSERT_TRUE(AwaitFrame(drag.mThen * kSecond / kSamplesPerPicture));
    EXPECT_EQ(mShown, drag.mShown);
  }
}

TEST_F(Display, AFrameThatTheHostKeepsOutlivesThePlayer) {
  mRig->SetDisplayBitmapCallback({});
  mRig->EnableDisplayCallbacks(true);
  std::promise<boost::shared_ptr<VideoFrameDisplayInfo>> kept;
  mRig->SetDisplayBitmapCallback([&](const auto& frame) {
    if (frame->mFrame != 100) return;
    mRig->SetDisplayBitmapCallback({});
    kept.set_value(frame);
  });
  mRig->SetPosition(4 * kSecond);
  const auto frame = kept.get_future().get();
  mRig->Deactivate();
  mRig.mPlayer.reset();
  EXPECT_EQ(FrameOf(frame->mPixels), 100);
}

// Without video, every display task makes one call in each cycle, and tasks that pile up follow one
// another without a pause.
TEST_F(Display, ManyStartsLeaveOneDisplayTask) {
  mRig->EnableDisplayCallbacks(true);
  for (int start = 0; start < 20; ++start) {
    mRig.Start();
    mRig->EnableDisplayCallbacks(true);
    mRig->StopSynchronous(true, true);
  }
  mRig->SetVideoPlaybackStream(nullptr);
  mRig->SetAlwaysDoFrameUpdates(true);
  const auto updates = std::make_shared<std::atomic<int>>(0);
  mRig->SetDisplayBitmapCallback([updates](const auto& frame) { *updates += !frame->mData; });

  const auto began = std::chrono::steady_clock::now();
  mRig.Start();
  ASSERT_TRUE(WaitUntil([&] { return *updates >= 20; }));
  const int counted = *updates;
  const auto cycles = (std::chrono::steady_clock::now() - began) / std::chrono::milliseconds(10);
  EXPECT_LE(counted, cycles + 1);
}

}  // namespace
}  // namespace orvtest
