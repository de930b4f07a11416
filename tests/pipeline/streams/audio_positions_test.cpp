// Compares the positions that an audio stream plays with those that it should.
#include <cmath>
#include <sstream>

#include "pipeline/streams/stream_rig.h"
#include "support/heard.h"

namespace orvtest {
namespace {

using testing::AssertionFailure;
using testing::AssertionResult;
using testing::AssertionSuccess;

constexpr long long kBlock = 512;
constexpr int kLate = 4;

// Where play should be, sample by sample.
struct PlayHead {
  // The position of the next sample; -1 at the end of the range.
  long long Next() {
    if (mReverse) {
      if (mPosition == mRange.mLoopBack && !mRange.mLooping) return -1;
      const long long sample = (mPosition == mRange.mLoopBack ? mRange.mEnd : mPosition) - 1;
      mPosition = sample == mRange.mLoopBack && mRange.mLooping ? mRange.mEnd : sample;
      return sample;
    }
    if (mPosition == mRange.mEnd && !mRange.mLooping) return -1;
    const long long sample = mPosition == mRange.mEnd ? mRange.mLoopBack : mPosition;
    mPosition = sample + 1 == mRange.mEnd && mRange.mLooping ? mRange.mLoopBack : sample + 1;
    return sample;
  }

  Range mRange;
  long long mPosition;
  bool mReverse = false;
};

struct ListHead {
  long long Next() {
    if (mIndex == mRegions.size()) return -1;
    const Region& region = mRegions[mIndex];
    const long long length = region.mEnd - region.mStart;
    const long long sample = region.mStart + mPlayed % length;
    if (++mPlayed == length * region.mPasses) {
      mPlayed = 0;
      if (++mIndex == mRegions.size() && mLooping) mIndex = 0;
    }
    return sample;
  }

  std::vector<Region> mRegions;
  bool mLooping;
  std::size_t mIndex = 0;
  long long mPlayed = 0;
};

// No sample may be wrong, and only the first `grace` blocks may be missing.
template <class Head>
AssertionResult Plays(AudioRig& rig, Head& head, long long samples, long long blockSize = kBlock,
                      int grace = 0) {
  for (long long block = 0; block * blockSize < samples; ++block) {
    const std::vector<float> heard = rig.Pull(blockSize);
    for (long long index = 0; index < blockSize; ++index) {
      const long long expected = head.Next();
      const long long position = index < std::ssize(heard) ? PositionOf(heard.data()[index]) : -1;
      if (position == expected || (heard.empty() && block < grace)) continue;
      return AssertionFailure() << "block " << block << ", sample " << index << ": heard "
                                << position << " for " << expected << " in frame "
                                << expected / kFrame;
    }
  }
  return AssertionSuccess();
}

std::string Describe(long long time) {
  const long long frame = (time + kFrame / 2) / kFrame;
  return (std::ostringstream() << frame << 'f' << std::showpos << time - frame * kFrame).str();
}

std::string Describe(const PlayHead& head) {
  return (head.mRange.mLooping ? "loop " : "range ") + Describe(head.mRange.mLoopBack) + " to " +
         Describe(head.mRange.mEnd) + (head.mReverse ? ", back from " : ", on from ") +
         Describe(head.mPosition);
}

// Mostly on a frame border, or just beside one.
long long AwkwardTime(Dice& dice, long long frame) {
  const long long reach = dice.OneOf<long long>({0, 3, kBlock, kFrame / 2});
  return std::max(frame * kFrame + dice.Between(-reach, reach), 0LL);
}

Range AwkwardRange(Dice& dice, long long firstFrame, long long minLength) {
  const long long start = AwkwardTime(dice, firstFrame);
  const long long end = AwkwardTime(dice, firstFrame + dice.Between(0, 6));
  return {start, std::max(end, start + dice.Between(minLength, minLength + 2 * kBlock))};
}

long long TimeInside(Dice& dice, const Range& range) {
  return dice.OneOf(
      {range.mLoopBack, range.mEnd - 1, dice.Between(range.mLoopBack, range.mEnd - 1)});
}

void Start(AudioRig& rig, const PlayHead& head, float speed = 1) {
  SetRange(*rig.mStream, head.mRange);
  rig.Start(head.mPosition, head.mReverse ? -speed : speed);
}

void ExpectLaps(PlayHead head, int lateness, int laps, long long blockSize = kBlock) {
  SCOPED_TRACE(testing::Message() << Describe(head) << ", lateness " << lateness);
  AudioRig rig(lateness);
  Start(rig, head);
  const long long length = head.mRange.mEnd - head.mRange.mLoopBack;
  EXPECT_TRUE(Plays(rig, head, laps * std::max(length, 4 * blockSize), blockSize));
}

void ExpectList(const std::vector<Region>& regions, bool looping, int lateness) {
  testing::Message trace;
  long long length = kBlock;
  for (const auto& [start, end, passes] : regions) {
    trace << Describe(start) << " to " << Describe(end) << " x" << passes << ", ";
    length += (end - start) * passes;
  }
  SCOPED_TRACE(trace << "looping " << looping << ", lateness " << lateness);
  AudioRig rig(lateness);
  rig.mStream->SetLooping(looping);
  rig.mStream->SetPlayListData(MakePlayList(regions, looping));
  rig.Start(regions.front().mStart);
  ListHead head{regions, looping};
  EXPECT_TRUE(Plays(rig, head, looping ? 2 * length : length));
}

TEST(AudioPositionsTest, PlaysToEitherEndOfTheRangeAndNoFurther) {
  for (const int lateness : {0, kLate}) {
    for (const Range range : {Range{0, 6 * kFrame, false}, Range{1000, 5 * kFrame + 100, false},
                              Range{0, kRate, false}, Range{55 * kFrame, 60 * kFrame, false}}) {
      ExpectLaps({range, range.mLoopBack, false}, lateness, 2);
      ExpectLaps({range, range.mEnd, true}, lateness, 2);
    }
  }
}

TEST(AudioPositionsTest, PlaysTenLapsOfALoopInEitherDirection) {
  const Range loops[] = {
      {1000, 1100},                      // Shorter than a block.
      {kFrame - 50, kFrame + 50},        // The same, across a frame border.
      {5000, 25000},                     // Shorter than a frame.
      {100, 4 * kFrame - 100},           // As long as the window.
      {0, 4 * kFrame},                   // One frame more, which holds nothing of the loop.
      {2 * kFrame - 3, 7 * kFrame + 3},  // A block at the seam touches four frames.
      {54 * kFrame, AudioRig::kDuration},
  };
  for (const Range& loop : loops) {
    ExpectLaps({loop, loop.mLoopBack + 7, false}, kLate, 10);
    ExpectLaps({loop, loop.mEnd, true}, kLate, 10);
  }
}

TEST(AudioPositionsTest, PlaysRandomLoops) {
  ForSeeds(12, [](Dice& dice) {
    const Range loop = AwkwardRange(dice, dice.Between(0, 4), 1);
    const PlayHead head{loop, TimeInside(dice, loop), dice.Between(0, 1) == 1};
    const int lateness = dice.OneOf({0, kLate});
    ExpectLaps(head, lateness, 3, dice.OneOf<long long>({kBlock, 441, 1024}));
  });
}

TEST(AudioPositionsTest, TurnsJumpsAndLoopChangesCostAFewBlocksAtMost) {
  ForSeeds(17, [](Dice& dice) {
    AudioRig rig(dice.OneOf({0, kLate}));
    orvplayer::AudioPlaybackStream& stream = *rig.mStream;
    PlayHead head{AwkwardRange(dice, 4, kBlock), 0};
    head.mPosition = TimeInside(dice, head.mRange);
    Start(rig, head);
    std::string history = Describe(head);
    for (int change = 0; change < 8; ++change) {
      const char what = dice.OneOf({'t', 't', 'j', 'l', 'r'});
      if (what == 't') head.mReverse = !head.mReverse;
      if (what == 'j') head.mPosition = TimeInside(dice, head.mRange);
      if (what == 'l') head.mRange.mLooping = !head.mRange.mLooping;
      if (what == 'r') {
        const long long frame = head.mPosition / kFrame;
        head.mRange.mLoopBack =
            std::min(AwkwardTime(dice, std::max(frame - dice.Between(0, 4), 0LL)), head.mPosition);
        head.mRange.mEnd =
            std::max(AwkwardTime(dice, frame + dice.Between(0, 4)), head.mPosition + kBlock);
      }
      stream.QueueCommand([&stream, head] {
        SetRange(stream, head.mRange);
        stream.SetSpeed(head.mReverse ? -1.0F : 1.0F);
        stream.SetCurrentRenderPosition(head.mPosition);
      });
      history += "\n" + Describe(head);
      const int grace = 2 + 4 * rig.mLateness;
      const long long samples = grace * kBlock + dice.Between(0, 4 * kFrame);
      ASSERT_TRUE(Plays(rig, head, samples, kBlock, grace)) << history << " late " << rig.mLateness;
    }
  });
}

TEST(AudioPositionsTest, ResampledPlayStaysOnCourseWithoutDrift) {
  ForSeeds(10, [](Dice& dice) {
    const Range loop = AwkwardRange(dice, dice.Between(0, 4), 8 * kBlock);
    const PlayHead head{loop, TimeInside(dice, loop), dice.Between(0, 1) == 1};
    const float speed = dice.OneOf({0.1F, 0.3F, 0.5F, 0.999F, 1.001F, 1.5F, 2.0F, 3.7F});
    SCOPED_TRACE(testing::Message() << Describe(head) << ", speed " << speed);
    AudioRig rig(dice.OneOf({0, kLate}));
    Start(rig, head, speed);

    const auto length = static_cast<double>(loop.mEnd - loop.mLoopBack);
    const double step = head.mReverse ? -speed : speed;
    const double slack = 2 * speed + 3;
    double expected = static_cast<double>(head.mPosition);
    for (double played = 0; played < 2 * length; played += kBlock * speed) {
      const std::vector<float> heard = rig.Pull(kBlock);
      ASSERT_EQ(std::ssize(heard), kBlock) << "at " << expected;
      for (const float sample : heard) {
        const auto offsetFrom = [&](double time) {
          return std::abs(std::remainder(expected - time, length));
        };
        // Interpolation mixes the two sides of the seam, and begins from silence.
        if (played > 0 && offsetFrom(sample) > slack) {
          ASSERT_LE(offsetFrom(static_cast<double>(loop.mEnd)), slack)
              << "heard " << sample << " for " << expected << " at " << &sample - heard.data();
        }
        expected += step;
      }
    }
  });
}

// The worker thread takes a new speed up for the stream and then for its queue, while the device
// renders: a block may begin with either speed and read with the other. The stream's half of the
// change stands for the first case, the queue's for the second.
TEST(AudioPositionsTest, ABlockRenderedAmidAChangeOfSpeedKeepsToOnePace) {
  const struct {
    float mFrom;
    float mTo;
    bool mStreamFirst;
  } cases[] = {{1.475F, 1, true},     {1.475F, 1, false},  {1.3F, 1.325F, true},
               {1.3F, 1.325F, false}, {-1.475F, -1, true}, {-1.3F, -1.325F, false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    AudioRig rig;
    orvplayer::AudioPlaybackStream& stream = *rig.mStream;
    rig.Start(10 * kFrame, each.mFrom);
    std::vector<float> heard = rig.Pull(kBlock);
    if (each.mStreamFirst) {
      stream.Playable::SetSpeed(each.mTo);
    } else {
      FirstQueue(stream).SetSpeed(each.mTo, stream.GetPosition(), stream.GetSampleSize());
    }
    std::ranges::copy(rig.Pull(kBlock), back_inserter(heard));
    stream.SetSpeed(each.mTo);
    for (int block = 0; block < 3; ++block) {
      std::ranges::copy(rig.Pull(kBlock), back_inserter(heard));
    }

    ASSERT_EQ(std::ssize(heard), 5 * kBlock);
    // The interpolation begins from silence; after that a change of pace moves its phase by less
    // than a sample either way.
    const float direction = each.mTo > 0 ? 1 : -1;
    for (std::size_t index = kBlock; index < heard.size(); ++index) {
      const float step = direction * (heard[index] - heard[index - 1]);
      ASSERT_GT(step, -1) << "heard again at " << index;
      ASSERT_LT(step, std::abs(each.mFrom) + 1) << "skipped at " << index;
    }
  }
}

// A turn begins on a whole sample, and resampled play goes on at its pace from there: the fraction
// carried before the turn lies the other way.
TEST(AudioPositionsTest, ResampledPlayAfterATurnKeepsItsPaceFromTheFirstBlock) {
  for (const float speed : {0.3F, 0.7F, 1.43F, -0.3F, -0.7F, -1.43F}) {
    SCOPED_TRACE(speed);
    AudioRig rig;
    rig.Start(20 * kFrame, -speed);
    rig.Pull(kBlock);
    rig.mStream->SetSpeed(speed);
    std::vector<float> heard;
    for (int block = 0; block < 4; ++block)
      std::ranges::copy(rig.Pull(kBlock), back_inserter(heard));
    ASSERT_EQ(std::ssize(heard), 4 * kBlock);
    for (std::size_t index = 2; index < heard.size(); ++index) {
      ASSERT_NEAR(heard[index] - heard[index - 1], speed, 0.07F) << "at " << index;
    }
  }
}

// The largest block that the scratch buffers hold plays at any speed.
TEST(AudioPositionsTest, ALargeBlockPlaysAtASlowSpeed) {
  for (const float speed : {0.1F, -0.1F}) {
    SCOPED_TRACE(speed);
    AudioRig rig;
    rig.Start(20 * kFrame, speed);
    for (int block = 0; block < 3; ++block) EXPECT_EQ(std::ssize(rig.Pull(8170)), 8170);
  }
}

// So too with a loop that a hand drags: the stream and its queue take a new time up one after the
// other, and a block that crosses the seam meanwhile must wrap where it reads.
TEST(AudioPositionsTest, ABlockRenderedAmidAChangeOfTheLoopWrapsWhereItReads) {
  constexpr Range kLoop{10 * kFrame, 12 * kFrame};
  constexpr long long kMove = 160;
  const struct {
    float mSpeed;
    bool mMovesEnd;
    bool mStreamFirst;
  } cases[] = {{1, false, true},  {1, false, false},  {1, true, true},  {1, true, false},
               {-1, false, true}, {-1, false, false}, {-1, true, true}, {-1, true, false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    AudioRig rig;
    orvplayer::AudioPlaybackStream& stream = *rig.mStream;
    SetRange(stream, kLoop);
    const long long start = each.mSpeed > 0 ? kLoop.mEnd - 300 : kLoop.mLoopBack + 300;
    rig.Start(start, each.mSpeed);
    const long long time = each.mMovesEnd ? kLoop.mEnd - kMove : kLoop.mLoopBack + kMove;
    auto& queue =
        dynamic_cast<orvplayer::AudioStreamPrefetchQueue&>(*FirstQueue(stream).GetQueue());
    if (each.mStreamFirst && each.mMovesEnd) stream.Playable::SetEndTime(time);
    if (each.mStreamFirst && !each.mMovesEnd) stream.Playable::SetLoopBackTime(time);
    if (!each.mStreamFirst && each.mMovesEnd) queue.SetEndTime(time);
    if (!each.mStreamFirst && !each.mMovesEnd) queue.SetLoopBackTime(time);
    std::vector<float> heard = rig.Pull(kBlock);
    each.mMovesEnd ? stream.SetEndTime(time) : stream.SetLoopBackTime(time);
    for (int block = 0; block < 3; ++block)
      std::ranges::copy(rig.Pull(kBlock), back_inserter(heard));

    ASSERT_EQ(std::ssize(heard), 4 * kBlock);
    const std::vector<Stretch> stretches = FindStretches(heard);
    const auto length = [](const Stretch& stretch) {
      return std::abs(stretch.mEnd - stretch.mFirst);
    };
    EXPECT_EQ(stretches.size(), 2U) << testing::PrintToString(stretches);
    if (stretches.size() == 2) {
      EXPECT_EQ(stretches[0].mFirst, each.mSpeed > 0 ? start : start - 1);
      EXPECT_EQ(length(stretches[0]) + length(stretches[1]), 4 * kBlock);
    }
  }
}

TEST(AudioPositionsTest, ReachesEitherEndOfTheRangeInFullBlocksAtAnySpeed) {
  constexpr long long kHeard = 9 * kBlock - 8;
  // The last reverse blocks before a loop-back time near the start of the media begin before it.
  for (const Range range : {Range{10 * kFrame, 12 * kFrame, false}, Range{0, kFrame, false},
                            Range{kBlock / 2, kFrame, false}})
    for (const float speed : {0.1F, 0.5F, 1.0F, 1.5F, 2.0F, -0.1F, -0.5F, -1.0F, -1.5F, -2.0F}) {
      SCOPED_TRACE(testing::Message() << "speed " << speed << ", from " << range.mLoopBack);
      const auto room = static_cast<long long>(static_cast<float>(kHeard) * std::abs(speed));
      AudioRig rig;
      SetRange(*rig.mStream, range);
      rig.Start(speed > 0 ? range.mEnd - room : range.mLoopBack + room, speed);

      std::vector<float> heard;
      for (int block = 0; block < 12; ++block) {
        const std::vector<float> samples = rig.Pull(kBlock);
        if (heard.size() % kBlock != 0) {
          ASSERT_THAT(samples, testing::IsEmpty()) << "after a short block, block " << block;
        }
        std::ranges::copy(samples, back_inserter(heard));
      }
      // Slow play stops on the last sample of the range, short of the outputs that would lie
      // between it and the edge.
      ASSERT_NEAR(std::ssize(heard), kHeard, 2 + (speed < 1 ? 1 / std::abs(speed) : 0));
      const double slack = 2 * std::abs(speed) + 3;
      const float edge = SampleAt(speed > 0 ? range.mEnd - 1 : range.mLoopBack);
      EXPECT_NEAR(heard.back(), edge, slack);
      EXPECT_EQ(rig.mStream->GetCurrentRenderPosition(), speed > 0 ? range.mEnd : range.mLoopBack);
      // The interpolation begins from silence.
      for (std::size_t index = kBlock; index < heard.size(); ++index) {
        ASSERT_NEAR(heard[index] - heard[index - 1], speed, slack) << index;
      }
    }
}

TEST(AudioPositionsTest, PlaysPlayLists) {
  const std::vector<Region> lists[] = {
      {{5 * kRate, 8 * kRate}, {22 * kRate, 25 * kRate, 3}, {8 * kRate, 10 * kRate}},
      {{kFrame - 300, kFrame + 300, 200}, {10 * kFrame, 11 * kFrame}},
      {{0, 2 * kFrame}, {2 * kFrame, 3 * kFrame}, {kFrame, 3 * kFrame, 2}},
      {{58 * kFrame, AudioRig::kDuration, 2}, {0, kRate}},
      // Passes that end with a block, and are more than one to a block.
      {{1000, 1000 + kBlock, 3}, {kFrame - 128, kFrame + 128, 4}, {5 * kFrame, 6 * kFrame}},
  };
  for (const auto& regions : lists) {
    ExpectList(regions, false, 0);
    ExpectList(regions, true, kLate);
  }
}

TEST(AudioPositionsTest, ARestartGoesOnFromTheRegionAndThePassBeingPlayed) {
  const std::vector<Region> regions{
      {5 * kRate, 8 * kRate}, {22 * kRate, 25 * kRate, 3}, {8 * kRate, 10 * kRate}};
  for (const int seconds : {2, 4, 7, 10, 13}) {
    AudioRig rig;
    orvplayer::PlayListData list = MakePlayList(regions, false);
    // A host need not number its regions: the stream knows where each lies in the list.
    for (auto& region : list.mRegions) region.mId = 0;
    rig.mStream->SetPlayListData(list);
    rig.Start(5 * kRate);
    ListHead head{regions, false};
    ASSERT_TRUE(Plays(rig, head, seconds * kRate));
    FirstQueue(*rig.mStream).SetPrefetchBehind(1);
    EXPECT_TRUE(Plays(rig, head, (14 - seconds) * kRate, kBlock, 1)) << seconds << " s";
  }
}

TEST(AudioPositionsTest, PlaysRandomPlayLists) {
  ForSeeds(24, [](Dice& dice) {
    std::vector<Region> regions(static_cast<std::size_t>(dice.Between(1, 4)));
    const long long spread = dice.OneOf({3, 40});
    const int lateness = dice.OneOf({0, kLate});
    for (Region& region : regions) {
      const Range range = AwkwardRange(dice, dice.Between(0, spread), (1 + 3 * lateness) * kBlock);
      region = {range.mLoopBack, range.mEnd, dice.OneOf({1, 1, 2, 3})};
    }
    ExpectList(regions, dice.Between(0, 1) == 1, lateness);
  });
}

}  // namespace
}  // namespace orvtest
