// The arithmetic of the player's loop, with no thread and no clock.
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <orvplayer/pipeline/streams/audio_playback_stream.h>
#include <orvplayer/player/transport/loop_timing.h>

namespace orvplayer {
namespace {

using testing::ElementsAre;

// Both times are in frames, at a rate that makes their seconds exact.
struct Cycle {
  // What the loop itself measured since the cycle before, while mReported is what the device's
  // clock says has passed, or 0 for no news.
  double mElapsed;
  double mReported = 0;
  bool mValid = true;
};

std::vector<long long> Count(const std::vector<Cycle>& cycles) {
  // A power of two, so dividing by it loses no bits, even for 220.5.
  constexpr long long kRate = 65536;
  FrameCounter counter;
  // The first call only sets the starting point, so its result is dropped.
  counter.Count(kRate, 0, 0, true);
  std::vector<long long> frames;
  for (const Cycle& cycle : cycles) {
    frames.push_back(
        counter.Count(kRate, cycle.mElapsed / kRate, cycle.mReported / kRate, cycle.mValid));
  }
  return frames;
}

TEST(FrameCounter, CarriesFractions) {
  // Half a frame is left over from the first cycle, and with the next 220.5 it makes 221.
  EXPECT_THAT(Count({{220.5}, {220.5}, {220.5}, {220.5}}), ElementsAre(220, 221, 220, 221));
  EXPECT_THAT(Count({{0, 0.5}, {0, 0.75}, {0, 0.75}}), ElementsAre(0, 1, 1));
}

TEST(FrameCounter, AReportCorrectsTheLoopsOwnTiming) {
  // The first three cycles gave out 300 frames on the loop's own timing. The report says 450, so
  // the fourth gives the missing 150, not its own 100.
  EXPECT_THAT(Count({{100}, {100}, {100}, {100, 450}}), ElementsAre(100, 100, 100, 150));
}

TEST(FrameCounter, TimeStandsStillUntilALateReportIsMadeUp) {
  // 300 frames are out when the report says 150. The next two cycles bring the count to 250 and
  // 350, so only 50 are new. The last report makes 450, which leaves 100.
  EXPECT_THAT(Count({{100}, {100}, {100}, {100, 150}, {100}, {100}, {100, 300}}),
              ElementsAre(100, 100, 100, 0, 0, 50, 100));
}

TEST(FrameCounter, NeitherALateCycleNorAStallMakesTimeJump) {
  // 327 frames are 5 ms at this rate, cut from 327.68: however late the cycle, no more is counted
  // without a report.
  EXPECT_THAT(Count({{9000}}), ElementsAre(327));
  // 32768 frames are half a second. A report just below that counts in full, one that reaches it
  // counts nothing, and the one after it is taken as usual.
  EXPECT_THAT(Count({{100, 32767}, {100, 32768}, {100, 90}}), ElementsAre(32767, 0, 90));
}

TEST(FrameCounter, CountsAfreshWhenTheClockBecomesValid) {
  // The 100 frames counted without a valid clock are not held against its first report, which
  // counts in full.
  EXPECT_THAT(Count({{100, 0, false}, {100}, {100, 120}}), ElementsAre(100, 0, 120));
}

TEST(LatencyHold, HoldsThePositionUntilTheLatencyIsCovered) {
  for (const long long direction : {1, -1}) {
    LatencyHold hold;
    const auto advance = [&] { return hold.Advance(300, static_cast<float>(direction), 1000); };
    for (int run = 0; run < 2; ++run) {
      // Steps of 300 reach 300, 600 and 900 of the 1000 to cover. The fourth reaches 1200, of
      // which 200 move the position.
      for (const long long expected : {0, 0, 0, 200, 300}) {
        EXPECT_EQ(advance(), direction * expected);
        EXPECT_EQ(hold.HasOutputStarted(), expected != 0);
      }
      hold.Restart();
    }
    hold.IgnoreLatency();
    EXPECT_EQ(advance(), direction * 300);
  }
}

TEST(LatencyHold, AChangeOfPaceWaitsForOrSkipsOnlyTheDifferenceInLatency) {
  for (const long long direction : {1, -1}) {
    LatencyHold hold;
    const auto advance = [&] { return hold.Advance(300, static_cast<float>(direction), 0); };
    advance();
    hold.ChangeHeldLatency(450);
    EXPECT_EQ(advance(), 0);
    // Of the 450 added, the step before covered 300. This one covers the other 150 and moves by
    // what is left.
    EXPECT_EQ(advance(), direction * 150);
    hold.ChangeHeldLatency(-100);
    EXPECT_EQ(advance(), direction * 400);
    EXPECT_EQ(advance(), direction * 300);
  }
}

// A real stream renders the blocks and takes the ticks. The device's crystal is slow, its clock
// reports once a block, and the loop's cycles are uneven and now and then very late.
TEST(LoopTiming, TheClockStaysWithinABlockOfTheSamplesPlayedForTenMinutes) {
  constexpr long long kRate = 44100;
  constexpr long long kBlock = 512;
  constexpr long long kLatency = 4 * kBlock;
  // Play starts in the middle, 2000 seconds from either end. Ten minutes at double speed take
  // 1200, so no run meets an edge.
  constexpr long long kEnd = 4000 * kRate;
  // Over ten minutes the loop's own timing alone would drift by about 26,460 frames, more than 51
  // blocks, so only the reports can keep the clock within one.
  constexpr double kDevicePace = 0.999;

  for (const float speed : {0.1F, 0.3F, 0.5F, 1.0F, 1.1F, 1.5F, 2.0F, -0.5F, -1.0F}) {
    const boost::intrusive_ptr<AudioPlaybackStream> stream =
        new AudioPlaybackStream(kRate, kBlock, {}, kEnd, 2, true);
    stream->SetSpeed(speed);
    stream->SetPosition(kEnd / 2);
    stream->Start();

    FrameCounter counter;
    LatencyHold hold;
    counter.Count(kRate, 0, 0, true);
    // The fixed seed gives each speed the same cycles on every run.
    std::minstd_rand random(1);
    long long rendered = 0;
    double worstBlocks = 0;
    for (double played = 0; played < 600 * kRate;) {
      const auto microseconds = random() % 100 == 0 ? 40'000 : 2000 + random() % 4000;
      const double elapsed = static_cast<double>(microseconds) / 1e6;
      played += elapsed * kDevicePace * kRate;
      double reported = 0;
      // A block lasts 11.6 ms and most cycles 2 to 6 ms, so many cycles report nothing, while a
      // late one of 40 ms reports several blocks at once.
      for (; static_cast<double>(rendered + kBlock) <= played; rendered += kBlock) {
        stream->Render(kBlock, nullptr);
        reported += static_cast<double>(kBlock) / kRate;
      }

      const long long frames = counter.Count(kRate, elapsed, reported, true);
      const long long advance =
          hold.Advance(frames, speed, TruncateTime(kLatency * std::abs(speed)));
      ASSERT_GE(static_cast<float>(advance) * speed, 0);
      stream->Tick(advance, false, 0, kEnd, speed);
      if (!hold.HasOutputStarted()) continue;
      // What is heard trails what is rendered by the frames still on their way. With 10,240
      // rendered and 10,500 played, that is 12,288 - 10,500 = 1788 frames, times the speed.
      const double heard = static_cast<double>(stream->GetCurrentRenderPosition()) +
                           (played - static_cast<double>(rendered + kLatency)) * speed;
      const double error = static_cast<double>(stream->GetPosition()) - heard;
      // Two samples are allowed for rounding, and the rest is measured in blocks of media, which
      // at speed 0.1 are only 51.2 samples long.
      worstBlocks = std::max(worstBlocks, (std::abs(error) - 2) / std::abs(kBlock * speed));
    }
    EXPECT_LE(worstBlocks, 1.0) << "at speed " << speed;
  }
}

}  // namespace
}  // namespace orvplayer
