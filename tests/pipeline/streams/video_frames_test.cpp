// Compares the pictures that a video stream hands out with the frames that are due.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include <gmock/gmock.h>

#include "pipeline/streams/stream_rig.h"
#include "support/wait.h"

namespace orvtest {
namespace {

using testing::AllOf;
using testing::Each;
using testing::Ge;
using testing::IsEmpty;
using testing::Lt;
using Frames = std::vector<long long>;

constexpr long long kDuration = 250;

// A `lateness` has the renderer answer once in that many frames. A restart waits for its renders.
void Work(VideoRig& rig, long long elapsedFrames, int lateness) {
  if (lateness > 0 && elapsedFrames % lateness == 0) rig.mRenderer->AnswerAll();
  const bool holds = lateness > 0 && !rig.IsBehind();
  rig.mRenderer->SetBehaviour({holds ? RenderBehaviour::kHeld : RenderBehaviour::kInline});
  rig.Work();
}

// Returns the frames that were not delivered.
Frames PlayRange(VideoRig& rig, const Range& range, long long& frame, int step, long long count,
                 int lateness = 0) {
  Frames missed;
  for (long long elapsed = 0; elapsed < count; ++elapsed) {
    if (frame < range.mLoopBack || frame >= range.mEnd) break;
    const long long shown = rig.Show(frame);
    if (shown != frame) missed.push_back(frame);
    EXPECT_TRUE(shown == frame || shown == -1) << shown << " shown for " << frame;
    Work(rig, elapsed, lateness);
    frame += step;
    if (range.mLooping && frame == range.mEnd) frame = range.mLoopBack;
    if (range.mLooping && frame < range.mLoopBack) frame = range.mEnd - 1;
  }
  return missed;
}

// Reverse play starts at a position and first shows the frame before it.
void ExpectLaps(const Range& range, long long position, int step, int lateness) {
  SCOPED_TRACE(testing::Message() << range.mLoopBack << " to " << range.mEnd << ", looping "
                                  << range.mLooping << ", from " << position << " by " << step
                                  << ", lateness " << lateness);
  VideoRig rig;
  SetRange(*rig.mStream, range);
  rig.Start(position, static_cast<float>(step));
  long long frame = step < 0 ? position - 1 : position;
  const long long count = 4 * std::max(range.mEnd - range.mLoopBack, 40LL);
  EXPECT_THAT(PlayRange(rig, range, frame, step, count, lateness), IsEmpty());
  EXPECT_THAT(rig.mStream->GetDroppedFrameInfo(), IsEmpty());
  EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
  // A loop ends where its end frame begins, so that frame never plays.
  if (range.mLooping) {
    EXPECT_THAT(rig.GetAskedFor(), Each(AllOf(Ge(range.mLoopBack), Lt(range.mEnd))));
  }
}

void ExpectList(const std::vector<Region>& regions, bool looping, int lateness) {
  testing::Message trace;
  for (const auto& [start, end, passes] : regions) {
    trace << start << " to " << end << " x" << passes << ", ";
  }
  SCOPED_TRACE(trace << "looping " << looping << ", lateness " << lateness);
  VideoRig rig;
  orvplayer::VideoPlaybackStream& stream = *rig.mStream;
  const orvplayer::PlayListData list = MakePlayList(regions, looping);
  stream.SetLooping(looping);
  stream.SetPlayListData(list);
  StoreLiveRegion(*stream.GetCurrentPlayListRegion(), list.mRegions.front());
  rig.Start(regions.front().mStart);

  Frames missed;
  long long elapsed = 0;
  for (int lap = 0; lap < (looping ? 3 : 1); ++lap) {
    for (orvplayer::PlayListRegion region : list.mRegions) {
      for (; region.mLoopsPlayed < region.mLoopCount; ++region.mLoopsPlayed) {
        StoreLiveRegion(*stream.GetCurrentPlayListRegion(), region);
        for (long long frame = region.mStart; frame < region.mEnd; ++frame) {
          if (rig.Show(frame) != frame) missed.push_back(frame);
          Work(rig, elapsed++, lateness);
        }
      }
    }
  }
  EXPECT_THAT(missed, IsEmpty());
  // Only the frames that a region shows are asked for, and after a list that does not loop those
  // that follow its last region.
  const auto inRegion = [&](long long frame) {
    return std::ranges::any_of(regions, [frame](const Region& region) {
      return region.mStart <= frame && frame < region.mEnd;
    });
  };
  const auto pastTheList = [&](long long frame) {
    return !looping && frame >= regions.back().mEnd;
  };
  Frames strays;
  for (const long long frame : rig.GetAskedFor()) {
    if (!inRegion(frame) && !pastTheList(frame)) strays.push_back(frame);
  }
  EXPECT_THAT(strays, IsEmpty());
}

TEST(VideoFramesTest, DeliversEveryFrameOnEveryLap) {
  const Range ranges[] = {{0, kDuration, false},
                          {0, kDuration},
                          {225, kDuration, false},
                          {240, kDuration},
                          {0, 1},
                          {100, 110},
                          {100, 125},
                          {100, 136},
                          {100, 137},
                          {100, 138}};
  for (const Range& range : ranges) {
    for (const int lateness : {0, 3}) {
      ExpectLaps(range, range.mLoopBack, 1, lateness);
      ExpectLaps(range, range.mEnd, -1, lateness);
    }
  }
}

// At 1001/30000 s a frame, a loop's times can fall inside a frame, which then plays in part.
TEST(VideoFramesTest, ALoopShowsAndAsksForEachFrameThatItsTimesTouch) {
  constexpr long long kLength = 1001;
  constexpr long long kFirst = 100 * kLength;
  const struct {
    long long mEnd, mLastFrame;
  } ends[] = {{110 * kLength, 109},      {110 * kLength + 1, 110},   {111 * kLength - 1, 110},
              {101 * kLength, 100},      {101 * kLength + 500, 101}, {180 * kLength, 179},
              {180 * kLength + 500, 180}};
  for (const auto& [end, lastFrame] : ends) {
    for (const int step : {1, -1}) {
      for (const int lateness : {0, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "to " << end << " by " << step << ", lateness " << lateness);
        VideoRig rig(10 * 30 * kLength, {kLength, 30000});
        SetRange(*rig.mStream, {kFirst, end});
        rig.Start(step > 0 ? kFirst : end, static_cast<float>(step));
        const Range frames{kFirst / kLength, lastFrame + 1};
        const long long count = 4 * std::max(frames.mEnd - frames.mLoopBack, 40LL);
        long long frame = step > 0 ? frames.mLoopBack : lastFrame;
        EXPECT_THAT(PlayRange(rig, frames, frame, step, count, lateness), IsEmpty());
        EXPECT_THAT(rig.GetAskedFor(), Each(AllOf(Ge(frames.mLoopBack), Lt(frames.mEnd))));
        EXPECT_THAT(rig.mStream->GetDroppedFrameInfo(), IsEmpty());
      }
    }
  }
}

Range RandomRange(Dice& dice) {
  const long long length = dice.Between(1, dice.OneOf({15, 45, 120}));
  const long long start =
      dice.OneOf({0LL, kDuration - length, dice.Between(0, kDuration - length)});
  return {start, start + length};
}

TEST(VideoFramesTest, DeliversEveryFrameOfRandomRanges) {
  ForSeeds(100, [](Dice& dice) {
    Range range = RandomRange(dice);
    range.mLooping = dice.Between(0, 3) > 0;
    const long long frame = dice.Between(range.mLoopBack, range.mEnd - 1);
    const int step = dice.OneOf({1, -1});
    ExpectLaps(range, step < 0 ? frame + 1 : frame, step, dice.OneOf({0, 3}));
  });
}

TEST(VideoFramesTest, RecoversFromTurnsJumpsAndLoopChanges) {
  ForSeeds(40, [](Dice& dice) {
    VideoRig rig;
    Range range = RandomRange(dice);
    long long frame = range.mLoopBack;
    int step = 1;
    SetRange(*rig.mStream, range);
    rig.Start(frame);
    testing::Message history;
    for (int change = 0; change < 8; ++change) {
      const char what = dice.OneOf({'t', 'j', 'r'});
      if (what == 't') rig.mStream->SetSpeed(static_cast<float>(step = -step));
      if (what == 'j')
        rig.mStream->SetPosition(frame = dice.Between(range.mLoopBack, range.mEnd - 1));
      if (what == 'r') {
        rig.Show(frame);
        range = {std::max(frame - dice.Between(0, 40), 0LL),
                 std::min(frame + dice.Between(1, 40), kDuration)};
        SetRange(*rig.mStream, range);
        // Otherwise the very next frame may be one that nobody could have asked for.
        for (int pass = 0; pass < 2; ++pass) rig.Refill();
      }
      history << "\n"
              << what << range.mLoopBack << " to " << range.mEnd << ", from " << frame << " by "
              << step;
      PlayRange(rig, range, frame, step, 4);
      const auto settled = static_cast<std::ptrdiff_t>(rig.GetAskedFor().size());
      ASSERT_THAT(PlayRange(rig, range, frame, step, dice.Between(1, 150)), IsEmpty()) << history;
      const Frames asked = rig.GetAskedFor();
      EXPECT_THAT(Frames(asked.begin() + settled, asked.end()),
                  Each(AllOf(Ge(range.mLoopBack), Lt(range.mEnd))))
          << history;
    }
  });
}

TEST(VideoFramesTest, DeliversEveryFrameOfAPlayList) {
  ExpectList({{200, kDuration}, {50, 100, 3}, {150, 200}}, false, 0);
  ExpectList({{0, 50}, {50, 60, 8}, {40, 70}}, true, 3);
  ForSeeds(100, [](Dice& dice) {
    std::vector<Region> regions(static_cast<std::size_t>(dice.Between(1, 4)));
    for (Region& region : regions) {
      const Range range = RandomRange(dice);
      region = {range.mLoopBack, range.mEnd, dice.OneOf({1, 1, 2, 5})};
    }
    const bool looping = dice.Between(0, 1) == 1;
    ExpectList(regions, looping, dice.OneOf({0, 3}));
  });
}

TEST(VideoFramesTest, ASlowRendererIsAskedForFewerFramesAndItsMissesAreRecorded) {
  VideoRig rig;
  rig.Start(0);
  rig.mRenderer->SetBehaviour({RenderBehaviour::kHeld});
  double lowestRate = VideoRig::kFrameRate;
  long long lastShown = 0;
  for (long long frame = 0; frame < 200; ++frame) {
    if (rig.Show(frame) == frame) lastShown = frame;
    ASSERT_LT(frame - lastShown, VideoRig::kFrameRate);
    lowestRate = std::min(lowestRate, rig.mStream->GetPlayingFrameRate());
    if (frame % 3 == 0) rig.mRenderer->Answer();
    Work(rig, 1, kDuration);
  }
  EXPECT_LT(lowestRate, VideoRig::kFrameRate);
  const auto dropped = rig.mStream->GetDroppedFrameInfo();
  ASSERT_THAT(dropped, testing::Not(IsEmpty()));
  EXPECT_GT(dropped.front().mFrame, 36);
}

// The pacing reads the real time since the last refill, so these pauses last in real time. A short
// pre-roll, as after a change of speed, leaves the queue low once a few frames have played; an idle
// renderer keeps up with that by itself, and the step stays.
TEST(VideoFramesTest, APauseDoesNotCountAsPlayInThePacing) {
  // Five frames' time, where a refill at step 1 covers two.
  constexpr double kPauseSeconds = 0.2;
  // A stall of this thread as long outside the pause would be play that a refill did not cover.
  constexpr double kMostSecondsOutsideThePause = 0.04;
  const struct {
    float mSpeed;
    Range mRange;
    long long mFrom;
  } cases[] = {{1, {0, kDuration, false}, 100},
               {-1, {0, kDuration, false}, 150},
               {2, {0, kDuration, false}, 100},
               {1, {50, 200}, 196},   // The pause comes just before the seam,
               {-1, {50, 200}, 54}};  // in both directions.
  for (const auto& [speed, range, from] : cases) {
    SCOPED_TRACE(testing::Message() << "speed " << speed << ", from " << from);
    const int step = static_cast<int>(speed);
    const auto next = [&](long long frame) {
      frame += step;
      if (range.mLooping && frame == range.mEnd) return range.mLoopBack;
      if (range.mLooping && frame < range.mLoopBack) return range.mEnd - 1;
      return frame;
    };
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "this thread stalls outside every pause";
      VideoRig rig;
      SetRange(*rig.mStream, range);
      rig.mStream->SetNumPrefetchFramesToFillForMediaReady(1);
      rig.Start(from, speed);
      long long frame = step > 0 ? from : from - 1;
      ASSERT_EQ(rig.Show(frame), frame);
      // The pass after a pre-roll takes no step: the queue ran dry by design.
      rig.Refill();
      const auto& frames = *FirstQueue(*rig.mStream).GetQueue();
      while (frames.GetNumberOfFramesInQueue(frame) > VideoRig::kFrameRate / 2) {
        frame = next(frame);
        ASSERT_EQ(rig.Show(frame), frame);
      }

      const unsigned long long refilled = orvplayer::CurrentTick();
      FirstQueue(*rig.mStream).SetLastRefillTick(refilled);
      rig.mStream->Pause();
      const unsigned long long paused = orvplayer::CurrentTick();
      ASSERT_TRUE(WaitUntil([&] { return orvplayer::SecondsSince(paused) >= kPauseSeconds; }));
      const unsigned long long resumed = orvplayer::CurrentTick();
      rig.mStream->Unpause();
      RunRefillPass(*rig.mStream);
      const double outside =
          orvplayer::SecondsSince(refilled) - orvplayer::SecondsBetween(paused, resumed);
      if (outside > kMostSecondsOutsideThePause) continue;

      EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
      frame = next(frame);
      EXPECT_THAT(PlayRange(rig, range, frame, step, 2 * VideoRig::kFrameRate), IsEmpty());
      break;
    }
  }
}

// Frames that repeat, by a loop or by a play-list region, and where play stands in them.
class Repeat {
 public:
  static constexpr long long kFirst = 50;

  Repeat(VideoRig& rig, bool byRegion, int step, long long length = 3 * VideoRig::kFrameRate)
      : mRig(rig), mByRegion(byRegion), mStep(step), mEnd(kFirst + length) {
    orvplayer::VideoPlaybackStream& stream = *rig.mStream;
    if (byRegion) {
      stream.SetPlayListData(MakePlayList({{kFirst, mEnd, 1000}}, false));
      StoreRegion();
    } else {
      SetRange(stream, {kFirst, mEnd});
    }
    // Reverse play starts at the end and first shows the frame before it.
    rig.Start(step > 0 ? kFirst : mEnd, static_cast<float>(step));
  }

  // Returns whether the frame due was shown, and moves on to the next.
  bool ShowNext() {
    const bool shown = mRig.Show(mFrame) == mFrame;
    mFrame += mStep;
    if (mFrame == mEnd || mFrame < kFirst) {
      mFrame = mStep > 0 ? kFirst : mEnd - 1;
      ++mPasses;
      if (mByRegion) StoreRegion();
    }
    return shown;
  }

  // The frames due that were not shown. While `stalled` the renderer holds its answers, and a
  // worker that restarts waits for them.
  long long ShowNext(long long count, bool stalled = false) {
    mRig.mRenderer->SetBehaviour({stalled ? RenderBehaviour::kHeld : RenderBehaviour::kInline});
    long long missed = 0;
    for (long long frame = 0; frame < count; ++frame) {
      if (!ShowNext()) ++missed;
      if (!stalled || !mRig.IsBehind()) mRig.Work();
    }
    return missed;
  }

  // The frame shown last.
  long long GetShown() const {
    const bool wrapped = mStep > 0 ? mFrame == kFirst : mFrame == mEnd - 1;
    if (wrapped) return mStep > 0 ? mEnd - 1 : kFirst;
    return mFrame - mStep;
  }

 private:
  void StoreRegion() {
    orvplayer::PlayListRegion region = mRig.mStream->GetPlayListData().mRegions.front();
    region.mLoopsPlayed = mPasses;
    StoreLiveRegion(*mRig.mStream->GetCurrentPlayListRegion(), region);
  }

  VideoRig& mRig;
  const bool mByRegion;
  const int mStep;
  const long long mEnd;
  long long mFrame = mStep > 0 ? kFirst : mEnd - 1;
  std::int32_t mPasses = 0;
};

TEST(VideoFramesTest, ARepeatRegainsItsFrameRateAfterTheRendererStalls) {
  constexpr long long kRecoveryFrames = 5 * VideoRig::kFrameRate;
  constexpr long long kCheckedFrames = 15 * VideoRig::kFrameRate;
  const struct {
    bool mByRegion;
    int mStep;
    long long mLength, mStallAt, mStallFrames;
  } cases[] = {{false, 1, 75, 10, 45}, {false, 1, 75, 60, 45}, {false, -1, 75, 30, 45},
               {true, 1, 75, 10, 45},  {true, 1, 75, 60, 45},  {false, 1, 125, 5, 45},
               {false, -1, 40, 33, 90}};
  for (const auto& [byRegion, step, length, stallAt, stallFrames] : cases) {
    SCOPED_TRACE(testing::Message()
                 << "region " << byRegion << ", step " << step << ", length " << length
                 << ", stall of " << stallFrames << " after " << stallAt);
    VideoRig rig;
    Repeat repeat(rig, byRegion, step, length);
    repeat.ShowNext(stallAt);
    repeat.ShowNext(stallFrames, true);
    repeat.ShowNext(kRecoveryFrames);
    const std::size_t drops = rig.mStream->GetDroppedFrameInfo().size();
    EXPECT_EQ(repeat.ShowNext(kCheckedFrames), 0);
    EXPECT_EQ(rig.mStream->GetDroppedFrameInfo().size(), drops);
    EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
  }
}

// Once the renderer answers at once again, the frames that the queue took at a larger step while it
// stalled must not hold the picture to that step for long.
TEST(VideoFramesTest, PlayRegainsItsFrameRateWithinASecondOfAStall) {
  constexpr long long kSecond = VideoRig::kFrameRate;
  for (const int step : {1, -1, 2}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    VideoRig rig(60 * kSecond);
    long long frame = step > 0 ? 5 * kSecond : 50 * kSecond;
    rig.Start(frame, static_cast<float>(step));
    // The frames due that were not shown.
    const auto play = [&](long long count, bool stalled) {
      rig.mRenderer->SetBehaviour({stalled ? RenderBehaviour::kHeld : RenderBehaviour::kInline});
      long long missed = 0;
      for (long long elapsed = 0; elapsed < count; ++elapsed, frame += step) {
        if (rig.Show(frame) != frame) ++missed;
        if (!stalled || !rig.IsBehind()) rig.Work();
      }
      return missed;
    };
    ASSERT_EQ(play(3 * kSecond, false), 0);
    play(2 * kSecond, true);
    play(kSecond, false);
    EXPECT_LE(play(3 * kSecond, false), 3 * kSecond / 20);
  }
}

// The pre-roll measures the renderer against what plays while it renders a frame: at half speed a
// renderer that would need a step of two at full speed keeps up without a step, with its time for a
// frame to spare.
TEST(VideoFramesTest, ThePreRollMeasuresTheRendererAtTheSpeedOfPlay) {
  VideoRig rig;
  rig.mRenderer->SetBehaviour(
      {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(60)});
  rig.Start(0, 0.5F);
  EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
}

// The first frame at a new place may take a seek to a key frame that the frames after it do not.
// The pre-roll does not take that for the renderer's pace: it asks for every frame.
TEST(VideoFramesTest, ASlowFirstFrameLeavesThePreRollAtEveryFrame) {
  constexpr long long kFirst = 50;
  VideoRig rig;
  rig.mRenderer->SetBehaviour(
      {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(5)});
  rig.mRenderer->OnNextRequest([] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  rig.Start(kFirst);
  const std::vector<long long> asked = rig.GetAskedFor();
  std::vector<long long> everyFrame(asked.size());
  std::iota(everyFrame.begin(), everyFrame.end(), kFirst);
  EXPECT_EQ(asked, everyFrame);
  EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
}

// A second of play through a minute of media, from its start or, in reverse, its end, before a
// seek to its middle.
class SeekDuringPlay {
 public:
  static constexpr long long kTarget = 30 * VideoRig::kFrameRate;
  static constexpr Range kMedia{0, 60 * VideoRig::kFrameRate, false};

  explicit SeekDuringPlay(int step) : mRig(kMedia.mEnd), mStep(step) {
    mRig.Start(mFrame, static_cast<float>(step));
    // Reverse play starts at a position and first shows the frame before it.
    mFrame -= step < 0 ? 1 : 0;
    EXPECT_THAT(PlayRange(mRig, kMedia, mFrame, step, VideoRig::kFrameRate), IsEmpty());
    mAskedBefore = mRig.GetAskedFor().size();
  }

  VideoRig& GetRig() { return mRig; }
  Frames GetAskedForSinceSeek() const {
    const Frames asked = mRig.GetAskedFor();
    return {asked.begin() + static_cast<std::ptrdiff_t>(mAskedBefore), asked.end()};
  }

 private:
  VideoRig mRig;
  const int mStep;
  long long mFrame = mStep > 0 ? 0 : kMedia.mEnd;
  std::size_t mAskedBefore = 0;
};

// A seek's first frame may come only once play has passed it, as after a seek to a key frame far
// back, while the frames after it are on their way. The pre-roll keeps them and goes on at every
// frame: a restart from where play is would throw them away, and its own first frame, which the
// renderer has to move to, would come late too.
TEST(VideoFramesTest, ASeekWhoseFirstFrameComesLateKeepsTheFramesOnTheirWay) {
  constexpr long long kTarget = SeekDuringPlay::kTarget;
  for (const int step : {1, -1}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    SeekDuringPlay playing(step);
    VideoRig& rig = playing.GetRig();
    rig.mRenderer->SetBehaviour(
        {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(2)});
    rig.mStream->SetPosition(kTarget);
    long long frame = kTarget + step;
    rig.mRenderer->OnNextRequest([&] {
      auto clock = rig.mStream->GetClock();
      clock.SetPosition(frame);
      rig.mStream->SetClock(clock);
    });
    rig.Refill();
    rig.mRenderer->SetBehaviour({});
    const Frames seek = playing.GetAskedForSinceSeek();
    Frames everyFrame;
    for (long long each = kTarget; std::ssize(everyFrame) < std::ssize(seek); each += step) {
      everyFrame.push_back(each);
    }
    EXPECT_EQ(seek, everyFrame);
    EXPECT_EQ(rig.mRenderer->GetNumCancelled(), 0);
    EXPECT_THAT(PlayRange(rig, SeekDuringPlay::kMedia, frame, step, 2 * VideoRig::kFrameRate),
                IsEmpty());
    EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
  }
}

// A seek's first frame may come once play has passed it, from a renderer that then takes two
// frames' time for each frame: the frames still on their way ahead of play come behind it too. The
// restart goes from where play is as the next frame comes, not once the whole batch has been
// waited out with the picture standing. Play rolls in real time here, as it does on a device.
TEST(VideoFramesTest, ASeekWhoseFramesAllComeLateRestartsAtItsFirstFrame) {
  constexpr long long kTarget = SeekDuringPlay::kTarget;
  constexpr long long kBatch = VideoRig::kFrameRate / 2;
  constexpr auto kSeek = std::chrono::milliseconds(120);
  constexpr auto kRender = std::chrono::milliseconds(2 * 1000 / VideoRig::kFrameRate);
  for (const int step : {1, -1}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    SeekDuringPlay playing(step);
    VideoRig& rig = playing.GetRig();
    rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread, .mDelay = kRender});
    // The seek to a key frame before the target.
    rig.mRenderer->OnNextRequest([kSeek] { std::this_thread::sleep_for(kSeek); });
    rig.mStream->SetPosition(kTarget);
    std::atomic<bool> done = false;
    std::thread play([&] {
      const auto start = std::chrono::steady_clock::now();
      while (!done) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        auto clock = rig.mStream->GetClock();
        clock.SetPosition(kTarget +
                          step * static_cast<long long>(elapsed.count() * VideoRig::kFrameRate));
        rig.mStream->SetClock(clock);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    rig.Refill();
    done = true;
    play.join();
    rig.mRenderer->SetBehaviour({});
    const Frames seek = playing.GetAskedForSinceSeek();
    const auto restart = std::ranges::adjacent_find(
        seek, [step](long long before, long long after) { return after != before + step; });
    ASSERT_NE(restart, seek.end()) << testing::PrintToString(seek);
    EXPECT_LT(std::abs(*std::next(restart) - kTarget), kBatch) << testing::PrintToString(seek);
  }
}

// Near the end of the media a queue that fell behind restarts with a grown step, and its pre-roll
// has a single short batch. A renderer that answers inside its requests answers that batch with its
// first frame, and keeps up with every frame: the step goes back to one.
TEST(VideoFramesTest, ABatchAnsweredWithItsFirstFrameStillSetsTheStep) {
  VideoRig rig(kDuration);
  rig.Start(kDuration - 40);
  rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  long long frame = kDuration - 40;
  for (; frame < kDuration && !rig.IsBehind(); ++frame) {
    rig.Show(frame);
    if (!rig.IsBehind()) rig.Work();
  }
  ASSERT_TRUE(rig.IsBehind());
  ASSERT_GT(frame, kDuration - 12) << "too early for a single short batch";
  rig.mRenderer->SetBehaviour({});
  rig.Refill();
  EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
}

// At twice the speed a renderer that needs more than half a second for a frame keeps up only with a
// step larger than the frames of a second. A queue that falls behind at that step restarts with a
// pre-roll that waits for a frame as ever: one that asked for none returned at once, play's next
// miss restarted it again, and the renderer never finished a frame.
TEST(VideoFramesTest, ARestartAtAStepLargerThanASecondWaitsForAFrame) {
  VideoRig rig(60 * VideoRig::kFrameRate);
  rig.Start(0, 2);
  rig.mRenderer->SetBehaviour(
      {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(20)});
  FirstQueue(*rig.mStream).SetStepSize(2 * VideoRig::kFrameRate);
  FirstQueue(*rig.mStream).SetPrefetchBehind(1);
  rig.Refill();
  EXPECT_GT(FirstQueue(*rig.mStream).GetQueue()->GetNumberOfFramesInQueue(0), 0);
  rig.mRenderer->SetBehaviour({});
}

// A queue that falls behind restarts ahead of play by what the renderer needs for its first frame,
// not by the time that the start took to fill the whole queue: well within a quarter of a second, a
// fraction of what the start took, with room for a slow machine.
TEST(VideoFramesTest, ALateQueueRestartsJustAheadOfPlay) {
  const RenderBehaviour answering{.mAnswer = RenderBehaviour::kOnThread,
                                  .mDelay = std::chrono::milliseconds(20)};
  VideoRig rig;
  rig.mRenderer->SetBehaviour(answering);
  rig.Start(0);
  rig.mRenderer->SetBehaviour({RenderBehaviour::kHeld});
  long long frame = 0;
  for (; frame < kDuration; ++frame) {
    rig.Show(frame);
    if (rig.IsBehind()) break;
    rig.Work();
  }
  ASSERT_TRUE(rig.IsBehind());
  const std::size_t asked = rig.mRenderer->GetRequestedTimes().size();
  rig.mRenderer->SetBehaviour(answering);
  rig.Work();
  const auto times = rig.mRenderer->GetRequestedTimes();
  ASSERT_GT(times.size(), asked);
  const long long first = boost::rational_cast<long long>(times[asked] * VideoRig::kFrameRate);
  EXPECT_LE(first - frame, VideoRig::kFrameRate / 4);
  EXPECT_EQ(rig.Show(first), first);
}

using Clock = std::chrono::steady_clock;

// Moves the clock in real time, as a device does, from `from` at `speed`, and keeps the times at
// which the picture changed, up to the end of play, where a picture that stood still would end.
class RealTimePlay {
 public:
  struct Change {
    Clock::time_point mWhen;
    long long mFrame;
  };

  RealTimePlay(VideoRig& rig, long long from, int speed,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2))
      : mRig(rig), mFrom(from), mSpeed(speed), mPoll(poll), mThread([this] { Run(); }) {}
  ~RealTimePlay() { Stop(); }
  RealTimePlay(const RealTimePlay&) = delete;
  RealTimePlay& operator=(const RealTimePlay&) = delete;

  Clock::time_point GetStart() const { return mStart; }

  std::vector<Change> Stop() {
    mDone = true;
    if (mThread.joinable()) mThread.join();
    if (mChanges.empty() || mChanges.back().mFrame != kEnd)
      mChanges.push_back({Clock::now(), kEnd});
    return mChanges;
  }

  // The longest the picture stood still from `from` on.
  std::chrono::milliseconds LongestFreezeSince(Clock::time_point from) {
    std::chrono::milliseconds longest{0};
    const std::vector<Change> changes = Stop();
    for (std::size_t index = 1; index < changes.size(); ++index) {
      if (changes[index].mWhen < from) continue;
      const auto gap = changes[index].mWhen - std::max(changes[index - 1].mWhen, from);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(gap));
    }
    return longest;
  }

  // The frames shown from `from` for `length`.
  long long CountShown(Clock::time_point from, Clock::duration length) {
    const std::vector<Change> changes = Stop();
    return std::ranges::count_if(changes, [&](const Change& change) {
      return change.mFrame != kEnd && change.mWhen >= from && change.mWhen < from + length;
    });
  }

 private:
  static constexpr long long kEnd = -1;

  void Run() {
    long long last = kEnd;
    while (!mDone) {
      const std::chrono::duration<double> elapsed = Clock::now() - mStart;
      const long long frame =
          mFrom + static_cast<long long>(mSpeed * elapsed.count() * VideoRig::kFrameRate);
      auto clock = mRig.mStream->GetClock();
      clock.SetPosition(frame * mRig.mFrameLength.numerator());
      mRig.mStream->SetClock(clock);
      const auto picture = mRig.mStream->GetPicture(frame);
      const long long shown = picture ? FrameOf(picture->GetPixels()) : kEnd;
      if (shown != kEnd && shown != last) mChanges.push_back({Clock::now(), shown});
      last = shown == kEnd ? last : shown;
      std::this_thread::sleep_for(mPoll);
    }
  }

  VideoRig& mRig;
  const long long mFrom;
  const int mSpeed;
  const std::chrono::milliseconds mPoll;
  const Clock::time_point mStart = Clock::now();
  std::atomic<bool> mDone = false;
  std::vector<Change> mChanges;
  std::thread mThread;
};

// The worker's passes in real time, each after the sleep that the last asked for, unless a miss
// wakes the worker early.
void RunPassesUntil(VideoRig& rig, Clock::time_point until) {
  while (Clock::now() < until) {
    const Clock::time_point wake = Clock::now() + RunRefillPass(*rig.mStream);
    while (Clock::now() < wake && !rig.IsBehind()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// At twice the speed a renderer of 36 ms a frame keeps up with every second frame, which needs
// 40 ms, and its queue keeps that step when it runs low. When the renderer then slows to twice that
// for good, the step grows before the queue runs dry: kept while requests piled up, it left the
// queue to fall behind, and its restart waited for the pile with the picture standing. Play and the
// worker's passes roll in real time here, as on a device.
TEST(VideoFramesTest, ARendererThatSlowsForGoodAtTwiceTheSpeedFreezesThePictureBriefly) {
  constexpr auto kPace = std::chrono::milliseconds(36);
  constexpr auto kSlowedAfter = std::chrono::seconds(4);
  constexpr auto kWatched = std::chrono::seconds(3);
  VideoRig rig(60 * VideoRig::kFrameRate);
  rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread, .mDelay = kPace});
  rig.Start(0, 2);
  RealTimePlay play(rig, 0, 2);
  bool slowed = false;
  while (Clock::now() - play.GetStart() < kSlowedAfter + kWatched) {
    if (!slowed && Clock::now() - play.GetStart() >= kSlowedAfter) {
      rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread, .mDelay = 2 * kPace});
      slowed = true;
    }
    std::this_thread::sleep_for(RunRefillPass(*rig.mStream));
  }
  EXPECT_LT(play.LongestFreezeSince(play.GetStart() + kSlowedAfter).count(), 400);
  rig.mRenderer->SetBehaviour({});
}

// In reverse, the first frame after a stall may lie before the key frame of the one that stalled,
// and take a seek: the restart that goes again from where play is comes late once more. The
// renderer is in place after it, and from a second on the picture shows nearly every frame. Play
// and the worker's passes roll in real time here, as on a device, and a miss wakes the worker.
TEST(VideoFramesTest, ReversePlayRegainsItsFrameRateAfterAStallAndASeek) {
  constexpr auto kStallAfter = std::chrono::seconds(3);
  constexpr auto kStall = std::chrono::seconds(2);
  constexpr auto kSeek = std::chrono::milliseconds(450);
  constexpr auto kWatched = std::chrono::seconds(3);
  constexpr long long kFrom = 50 * VideoRig::kFrameRate;
  const RenderBehaviour answering{.mAnswer = RenderBehaviour::kOnThread,
                                  .mDelay = std::chrono::milliseconds(2)};
  VideoRig rig(60 * VideoRig::kFrameRate);
  rig.mRenderer->SetBehaviour(answering);
  rig.Start(kFrom, -1);
  // Reverse play starts at a position and first shows the frame before it. A display asks for a
  // picture once a refresh: a poll that comes between the late frame and the refill after it
  // would count a miss, and the restart for it would hide the fault.
  RealTimePlay play(rig, kFrom - 1, -1, std::chrono::milliseconds(16));
  const Clock::time_point answersAgain = play.GetStart() + kStallAfter + kStall;
  std::thread stall([&] {
    std::this_thread::sleep_until(play.GetStart() + kStallAfter);
    rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
    std::this_thread::sleep_until(answersAgain);
    rig.mRenderer->OnNextRequest([kSeek] { std::this_thread::sleep_for(kSeek); });
    rig.mRenderer->SetBehaviour(answering);
  });
  const Clock::time_point watchFrom = answersAgain + std::chrono::seconds(1);
  RunPassesUntil(rig, watchFrom + kWatched);
  stall.join();
  const long long due = kWatched.count() * VideoRig::kFrameRate;
  EXPECT_GE(play.CountShown(watchFrom, kWatched), due * 95 / 100);
  rig.mRenderer->SetBehaviour({});
}

// A renderer that slows for good from 10 ms a frame to 300 ms keeps up with every eighth frame. A
// restart that looks ahead by twice what it took for a frame before it slowed is overtaken before
// its first frame comes, every time, and the picture would stand for good.
TEST(VideoFramesTest, ARendererThatSlowsThirtyfoldForGoodStillShowsPictures) {
  constexpr auto kSlowedAfter = std::chrono::seconds(3);
  constexpr auto kSettle = std::chrono::seconds(2);
  constexpr auto kWatched = std::chrono::seconds(3);
  VideoRig rig(60 * VideoRig::kFrameRate);
  rig.mRenderer->SetBehaviour(
      {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(10)});
  rig.Start(0);
  RealTimePlay play(rig, 0, 1, std::chrono::milliseconds(16));
  std::thread slow([&] {
    std::this_thread::sleep_until(play.GetStart() + kSlowedAfter);
    rig.mRenderer->SetBehaviour(
        {.mAnswer = RenderBehaviour::kOnThread, .mDelay = std::chrono::milliseconds(300)});
  });
  const Clock::time_point watchFrom = play.GetStart() + kSlowedAfter + kSettle;
  RunPassesUntil(rig, watchFrom + kWatched);
  slow.join();
  // It renders 10 in that time, and every one that comes in time is shown.
  EXPECT_GE(play.CountShown(watchFrom, kWatched), 3);
  rig.mRenderer->SetBehaviour({});
}

// A loop switched off late in a pass, with the next pass on its way: play goes on past the edge,
// three seconds forward or to the start of the media in reverse, at the full rate.
TEST(VideoFramesTest, PlayThatLeavesALoopGoesOnFrameByFrame) {
  constexpr long long kLength = 3 * VideoRig::kFrameRate;
  for (const int step : {1, -1}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    VideoRig rig;
    Repeat repeat(rig, false, step, kLength);
    ASSERT_EQ(repeat.ShowNext(2 * kLength - VideoRig::kFrameRate / 2), 0);
    rig.mStream->SetLooping(false);
    const long long stop = step > 0 ? Repeat::kFirst + 2 * kLength : -1;
    Frames missed;
    for (long long frame = repeat.GetShown() + step; frame != stop; frame += step) {
      if (rig.Show(frame) != frame) missed.push_back(frame);
      rig.Work();
    }
    EXPECT_THAT(missed, IsEmpty());
    EXPECT_THAT(rig.mStream->GetDroppedFrameInfo(), IsEmpty());
    EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
  }
}

// Switched off on the pass's last frame, before the worker comes round, the loop leaves play at a
// frame past the edge that nobody asked for. That is not the renderer falling behind: only that
// frame is missed, and play goes on frame by frame.
TEST(VideoFramesTest, PlayThatLeavesALoopAtItsEdgeMissesOnlyTheFirstFrame) {
  constexpr long long kLength = 3 * VideoRig::kFrameRate;
  for (const int step : {1, -1}) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    VideoRig rig;
    Repeat repeat(rig, false, step, kLength);
    ASSERT_EQ(repeat.ShowNext(2 * kLength), 0);
    rig.mStream->SetLooping(false);
    const long long edge = step > 0 ? Repeat::kFirst + kLength : Repeat::kFirst - 1;
    const long long stop = step > 0 ? edge + 2 * VideoRig::kFrameRate : -1;
    Frames missed;
    for (long long frame = edge; frame != stop; frame += step) {
      if (rig.Show(frame) != frame) missed.push_back(frame);
      rig.Work();
    }
    EXPECT_THAT(missed, testing::ElementsAre(edge));
    EXPECT_EQ(rig.mStream->GetPlayingFrameRate(), VideoRig::kFrameRate);
  }
}

// A repeat shorter than the window has the next pass's copy of a frame in it already. A step back
// keeps the frames ahead, which carry the picture through a second of stall.
TEST(VideoFramesTest, ALookupThatStepsBackInARepeatKeepsTheFramesAhead) {
  constexpr long long kLength = 20;
  constexpr long long kStallFrames = VideoRig::kFrameRate;
  for (const bool byRegion : {true, false}) {
    for (const long long stepBackAt : {2 * kLength + 5, 2 * kLength}) {
      SCOPED_TRACE(testing::Message() << "region " << byRegion << ", at " << stepBackAt);
      VideoRig rig;
      Repeat repeat(rig, byRegion, 1, kLength);
      ASSERT_EQ(repeat.ShowNext(stepBackAt), 0);
      const long long back = repeat.GetShown() - 1;
      EXPECT_EQ(rig.Show(back), back);
      EXPECT_EQ(repeat.ShowNext(kStallFrames, true), 0);
      EXPECT_EQ(repeat.ShowNext(2 * kLength), 0);
      EXPECT_THAT(rig.mStream->GetDroppedFrameInfo(), IsEmpty());
    }
  }
}

TEST(VideoFramesTest, FramesSteppedOverBeforeALoopsSeamAreNotDrops) {
  VideoRig rig;
  SetRange(*rig.mStream, {0, 100});
  FirstQueue(*rig.mStream).SetPrePadMedia(false);
  FirstQueue(*rig.mStream).GetQueue()->Start(90, 2, true, true);
  FirstQueue(*rig.mStream).SetStepSize(2);
  rig.Arm(90);
  rig.mStream->DoPreRollLoop(&FirstQueue(*rig.mStream), 12, 0);
  for (long long frame = 90; frame < 100; ++frame) {
    EXPECT_EQ(rig.Show(frame), frame % 2 == 0 ? frame : -1);
  }
  EXPECT_THAT(rig.mStream->GetDroppedFrameInfo(), IsEmpty());
}

TEST(VideoFramesTest, ASingleFrameArrivesEvenAfterTheStreamIsGone) {
  Frames shown;
  const auto show = [&](auto picture, const auto&) {
    shown.push_back(picture ? FrameOf(picture->GetPixels()) : -1);
  };
  boost::shared_ptr<FrameNumberRenderer> renderer;
  {
    const VideoRig rig;
    renderer = rig.mRenderer;
    renderer->SetBehaviour({RenderBehaviour::kHeld});
    rig.mStream->RenderFrame(2, show);
    rig.mStream->RenderFrame(3, show);
    EXPECT_FALSE(rig.mStream->UpdateFrameOnStopped());
  }
  renderer->Answer();
  renderer->Answer(0, conduit::kStatusCancelled);
  EXPECT_EQ(shown, (Frames{50, -1}));
}

}  // namespace
}  // namespace orvtest
