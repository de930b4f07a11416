/*
 * Checks the arithmetic that turns a position and a step into the next position, through a plain
 * loop or through a list of regions that repeat. Most cases are tables of small numbers around
 * region borders, where an off-by-one error would show. The wrap functions change the list they
 * are given, because a region counts its finished passes there, so tests either rebuild the list
 * or rely on the count carrying over. The rest covers range tests across a wrap, clearing the
 * shared list and rounding in unit conversions.
 */
#include <gmock/gmock.h>

#include <limits>
#include <tuple>

#include <orvplayer/pipeline/transport/clock.h>
#include <orvplayer/pipeline/transport/play_list.h>
#include <orvplayer/pipeline/transport/shared_play_list.h>
#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {
namespace {

// Region 0 covers 0 to 100 and plays three times, then region 1 covers 500 to 600 and plays once.
// The argument picks the region to which a looping list returns after its last one.
PlayListData TwoRegions(std::int32_t loopRegion = 0) {
  return {{{0, 0, 100, 3}, {1, 500, 600, 1}}, 0, 0, loopRegion};
}

TEST(PlayListTest, APositionWrapsOnceInTheDirectionOfPlay) {
  // Forward, the end belongs to the next pass: 190 + 10 gives 100, not 200. Going backward,
  // landing on the start gives the end. Long steps are reduced by the loop length of 100: 190 +
  // 250 is 240 past the end, and 240 % 100 = 40 gives 140. At speed 0 nothing wraps, so 190 + 15
  // stays 205.
  const struct {
    long long mPosition, mDelta;
    float mSpeed;
    long long mExpected;
  } cases[] = {{190, 9, 1, 199},    {190, 10, 1, 100},   {190, 15, 1, 105},    {190, 250, 1, 140},
               {110, -10, -1, 200}, {110, -15, -1, 195}, {110, -250, -1, 160}, {190, 15, 0, 205}};
  for (const auto& [position, delta, speed, expected] : cases) {
    EXPECT_EQ(WrapPosition(position, delta, true, 100, 200, speed), expected) << delta;
    EXPECT_EQ(WrapPosition(position, delta, false, 100, 200, speed), position + delta);
  }
  // A loop of no length must leave the position alone, since there is no length to reduce it by.
  EXPECT_EQ(WrapPosition(190, 15, true, 200, 200, 1), 205);
  constexpr long long kMax = std::numeric_limits<long long>::max();
  // The sum does not fit a long long, and a result that had wrapped round to a negative number
  // would fail here.
  EXPECT_GT(WrapPosition(kMax, kMax, false, -kMax, kMax, 1), 0);
}

TEST(PlayListTest, ARegionRepeatsAndThenHandsItsOvershootToTheNext) {
  using Step = std::tuple<long long, unsigned long long, bool>;
  PlayListData list = TwoRegions();
  const auto step = [&](long long position, unsigned long long index, bool looping) {
    Step result;
    auto& [next, nextIndex, crossed] = result;
    next = WrapPlayListPosition(position, 10, looping, 0, 1, 1, list, index, nextIndex, crossed);
    return result;
  };
  EXPECT_EQ(step(50, 0, false), Step(60, 0, false));
  // The same call gives different results because the list counts passes between calls. 95 + 10
  // overshoots the end by 5, which lands on 5 twice, and after the third pass on 500 + 5. Leaving
  // the region sets its count back to 0, ready for another visit.
  EXPECT_EQ(step(95, 0, false), Step(5, 0, true));
  EXPECT_EQ(step(95, 0, false), Step(5, 0, true));
  EXPECT_EQ(step(95, 0, false), Step(505, 1, true));
  EXPECT_EQ(list.mRegions[0].mLoopsPlayed, 0);
  EXPECT_EQ(step(595, 1, false), Step(605, 1, true));
  EXPECT_EQ(step(595, 1, true), Step(5, 0, true));
  // An index past the end of the list gives the same result as that of the last region.
  EXPECT_EQ(step(595, 7, true), Step(5, 0, true));
  // A loop region outside the list means no jump, so the position runs on past the last end
  // although looping is on.
  for (const std::int32_t outside : {-1, 2}) {
    list = TwoRegions(outside);
    EXPECT_EQ(step(595, 1, true), Step(605, 1, true));
  }
}

TEST(PlayListTest, AStepCountsEveryPassItCompletes) {
  // Region 0 has three passes. From 50 with one pass played, a step of 200 reaches 250, which
  // completes two more, so the remaining 50 lands on 550 in region 1. In the last row a step back
  // inside the region is also reported as a crossing and counts as one pass.
  const struct {
    long long mPosition, mDelta;
    std::int32_t mLoopsPlayed;
    long long mExpected;
    unsigned long long mExpectedIndex;
    bool mCrossed;
    std::int32_t mExpectedLoopsPlayed;
  } cases[] = {
      {0, 50, 0, 50, 0, false, 0},   {0, 100, 0, 0, 0, true, 1},   {0, 100, 1, 0, 0, true, 2},
      {0, 100, 2, 500, 1, true, 0},  {0, 200, 0, 0, 0, true, 2},   {50, 200, 0, 50, 0, true, 2},
      {50, 200, 1, 550, 1, true, 0}, {0, 300, 0, 500, 1, true, 0}, {50, -10, 0, 40, 0, true, 1},
  };
  for (const auto& [position, delta, loopsPlayed, expected, expectedIndex, expectedCrossed,
                    expectedLoopsPlayed] : cases) {
    PlayListData list = TwoRegions();
    list.mRegions[0].mLoopsPlayed = loopsPlayed;
    unsigned long long index = 0;
    bool crossed = false;
    EXPECT_EQ(WrapPlayListPosition(position, delta, false, 0, 1, 1, list, 0, index, crossed),
              expected)
        << position << " + " << delta << " after " << loopsPlayed;
    EXPECT_EQ(index, expectedIndex) << position << " + " << delta;
    EXPECT_EQ(crossed, expectedCrossed) << position << " + " << delta;
    EXPECT_EQ(list.mRegions[0].mLoopsPlayed, expectedLoopsPlayed) << position << " + " << delta;
  }

  // A region without length is skipped whatever its loop count: 100 + 10 overshoots its end by 10,
  // which becomes 510 in the next region.
  PlayListData empty{{{0, 100, 100, 3}, {1, 500, 600, 1}}};
  unsigned long long index = 0;
  bool crossed = false;
  EXPECT_EQ(WrapPlayListPosition(100, 10, false, 0, 1, 1, empty, 0, index, crossed), 510);
  EXPECT_EQ(index, 1);
}

TEST(PlayListTest, ASpanIsFollowedAcrossTheLoopAndTheRegions) {
  // Ranges are half open, so 90 to 100 does not touch 100 to 110. With the loop on, 195 to 205
  // goes on as 100 to 105, which meets 100 to 110 but not 105 to 110. At speed 0 the part of 95 to
  // 105 below the loop start counts as 195 to 200.
  EXPECT_FALSE(IsInRange(100, 110, 90, 100, false, 0, 0, 1, nullptr, 0));
  EXPECT_TRUE(IsInRange(100, 110, 195, 205, true, 100, 200, 1, nullptr, 0));
  EXPECT_FALSE(IsInRange(105, 110, 195, 205, true, 100, 200, 1, nullptr, 0));
  EXPECT_TRUE(IsInRange(190, 200, 95, 105, true, 100, 200, 0, nullptr, 0));

  PlayListData list = TwoRegions();
  // With passes left, 95 to 105 goes on at 0 to 5 of the same region. Once the loop count is 1 it
  // goes on at 500 to 505 instead.
  EXPECT_TRUE(IsInRange(0, 3, 95, 105, false, 0, 0, 1, &list, 0));
  EXPECT_FALSE(IsInRange(500, 503, 95, 105, false, 0, 0, 1, &list, 0));
  list.mRegions[0].mLoopCount = 1;
  EXPECT_TRUE(IsInRange(500, 503, 95, 105, false, 0, 0, 1, &list, 0));
  EXPECT_FALSE(IsInRange(500, 503, 95, 105, false, 0, 0, 1, &list, 2));
}

TEST(PlayListTest, AClearedListKeepsNothingOfTheOneBefore) {
  // The run without regions makes sure that the current region, offset and loop region are reset
  // even when there is no region to remove.
  for (const bool withRegions : {true, false}) {
    PlayListData data = TwoRegions(1);
    if (!withRegions) data.mRegions.clear();
    data.mCurrentRegion = 1;
    data.mRegionOffset = 40;
    SharedPlayList list;
    list.Set(data);
    EXPECT_EQ(list.Copy().mRegionOffset, 40);
    list.Clear();
    const PlayListData cleared = list.Copy();
    EXPECT_THAT(std::tuple(cleared.mRegions.size(), cleared.mCurrentRegion, cleared.mRegionOffset,
                           cleared.mLoopRegion),
                testing::FieldsAre(0, 0, 0, 0))
        << (withRegions ? "with regions" : "without regions");
  }
}

// An end rounds up instead: the region plays a part of the unit in which it ends.
TEST(TimeTest, ConversionsTruncateTowardZeroSaveEnds) {
  // Scaling by 3/4 turns the start 8 into 6 and the end 13, which is 9.75, into 10. The -1 becomes
  // -0.75 and so 0, where rounding down would keep -1. The loop count of 2 and the 1 after it are
  // not times and stay as they are.
  PlayListData list{{{1, 8, 13, 2, 1, -1, 40}}, 0, 4};
  list.Rescale(4, 3);
  EXPECT_EQ(list.mRegions[0], (PlayListRegion{1, 6, 10, 2, 1, 0, 30}));
  EXPECT_EQ(list.mRegionOffset, 3);
  // 65535 / 32768 is just under 2 and gives 1, and a divisor of 0 gives 0 instead of a division by
  // zero.
  EXPECT_EQ(Clock<long long>(44100, 32768, 65535, 0).GetCurrentFrame(), 1);
  EXPECT_EQ(Clock<long long>(44100, 32768, -1, 0).GetCurrentFrame(), 0);
  EXPECT_EQ(Clock<long long>(44100, 0, 5, 0).GetCurrentFrame(), 0);
  EXPECT_EQ(SourceFrameOfTime(-50, 0, 40), -1);
  // 0.29 * 100 in double arithmetic falls just below 29 and would truncate to 28.
  EXPECT_EQ(SecondsToTime({29, 100}, 100), 29);
}

}  // namespace
}  // namespace orvplayer
