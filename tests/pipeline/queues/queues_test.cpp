/*
 * Tests the queue that keeps a window of frames around the play head, first with bare frame
 * numbers and then with the audio read from it. ProcessFrame fills free slots, and a lookup or
 * read moves the head and so frees slots for the next fill. The renderer gives each sample a value
 * that follows from its position, so a test can tell from what it hears where the audio came from.
 * The later tests change the loop or the direction while other threads read or fill.
 */
#include <gmock/gmock.h>

#include <functional>
#include <limits>
#include <thread>

#include <orvcore/gate.h>
#include <orvplayer/pipeline/queues/audio_stream_prefetch_queue.h>
#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>
#include <orvplayer/pipeline/sources/tone_prefetch_source.h>

#include "support/heard.h"
#include "support/wait.h"

namespace orvplayer {
namespace {

using orvtest::RenderBehaviour;
using orvtest::Stretch;
using testing::Each;
using testing::ElementsAre;
using Frames = std::vector<long long>;

constexpr long long kFrame = kSamplesPerAudioFrame;
// Frames 0 to 99.
constexpr long long kDuration = 100 * kFrame;

// Fills the window on the calling thread until ProcessFrame has nothing left to do and returns -1.
// The result lists the frames in the order they were produced.
Frames Fill(StreamPrefetchQueue<AudioFrame*>& queue) {
  Frames produced;
  for (long long frame = 0; (frame = queue.ProcessFrame()) >= 0;) produced.push_back(frame);
  return produced;
}

class FrameQueueTest : public testing::Test {
 protected:
  FrameQueueTest() { mQueue.SetEndFrame(0, 99); }

  // Not a mere query: the lookup moves the play head, and the frames it leaves behind give up
  // their slots.
  bool Finds(long long frame) {
    AudioFrame* buffer = nullptr;
    return mQueue.GetFrameBuffer(frame, &buffer);
  }

  // Eight frames.
  StreamPrefetchQueue<AudioFrame*> mQueue{
      new TonePrefetchSource(440, 44100, kDuration, orvmediatypes::CreateDefaultChannelLayout(1))};
};

TEST_F(FrameQueueTest, BeginsALittleBehindThePlayHead) {
  // The window begins three frames behind the start, seen in the direction of play, and a speed of
  // 0 counts as forward. Without a loop it stops at frame 0. With one it wraps: 1 - 3 = -2 becomes
  // 98, and in reverse 98 + 3 = 101 becomes 1.
  const struct {
    long long mStart;
    float mSpeed;
    bool mLooping;
    long long mFirst;
  } cases[] = {{10, 1, false, 7}, {10, 0, false, 7}, {10, -1, false, 13},
               {1, 1, false, 0},  {1, 1, true, 98},  {98, -1, true, 1}};
  for (const auto& [start, speed, looping, first] : cases) {
    mQueue.SetSpeed(speed, start);
    mQueue.Start(start, 1, looping, true);
    EXPECT_FALSE(Finds(-1));
    const Frames produced = Fill(mQueue);
    ASSERT_EQ(produced.size(), 8u);
    EXPECT_EQ(produced.front(), first);
    EXPECT_TRUE(Finds(start));
  }
}

TEST_F(FrameQueueTest, ALookupPurgesEveryFrameLeftBehindAndATurnKeepsThoseAhead) {
  mQueue.Start(0, 1, false, true);
  Fill(mQueue);
  EXPECT_TRUE(Finds(6));
  // The window was 0 to 7. At 6 it keeps 4 and 5 behind the head, and the four freed slots take 8
  // to 11.
  EXPECT_THAT(Fill(mQueue), ElementsAre(8, 9, 10, 11));
  EXPECT_EQ(mQueue.GetNumberOfFramesInQueue(6), 6);
  EXPECT_FALSE(Finds(3));

  mQueue.SetSpeed(-1, 6);
  EXPECT_TRUE(Finds(6));
  // Frames 6, 5 and 4 are ahead in the new direction and still there, so filling goes on at 3 and
  // ends at the first frame.
  EXPECT_THAT(Fill(mQueue), ElementsAre(3, 2, 1, 0));
}

TEST_F(FrameQueueTest, APurgingLookupHandsOutTheFrameAndLetsGoOfAllUpToIt) {
  mQueue.Start(0, 1, false, true);
  Fill(mQueue);
  AudioFrame* buffer = nullptr;
  // Frames 0 to 2 are free at once, so the fill below produces three frames and not four.
  EXPECT_TRUE(mQueue.GetFrameBuffer(3, &buffer, true));
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(mQueue.GetFrameToFlush(), 4);
  // The buffer handed out keeps its slot until the next lookup.
  EXPECT_THAT(Fill(mQueue), ElementsAre(8, 9, 10));
  EXPECT_TRUE(Finds(8));
  EXPECT_THAT(Fill(mQueue), ElementsAre(11, 12, 13));
}

TEST_F(FrameQueueTest, AShortLoopIsProducedOnce) {
  // The loop is as long as the window, so every frame stays useful and none has to be produced
  // again, even as the lookups pass the seam.
  mQueue.SetEndFrame(0, 7);
  mQueue.Start(0, 1, true, true);
  Fill(mQueue);
  for (long long frame = 0; frame < 30; ++frame) {
    EXPECT_TRUE(Finds(frame % 8));
    EXPECT_EQ(mQueue.ProcessFrame(), -1);
  }
}

// Rendered audio whose frames begin `samplesPerFrame` apart and hold `framesPerEntry` samples. A
// class of the test's own over the source would need the DLL to export its inline members.
ConduitAudioPrefetchSource* MakeSpacedFramesSource(
    const boost::shared_ptr<orvtest::PositionRenderer>& renderer, long long samplesPerFrame,
    long long framesPerEntry) {
  // The using declarations make the protected members nameable. A pointer formed through them is
  // still a pointer to a member of the base class, so it applies to a plain source, and no Access
  // object is ever made.
  struct Access : ConduitAudioPrefetchSource {
    using ConduitAudioPrefetchSource::mFramesPerEntry;
    using ConduitAudioPrefetchSource::mSamplesPerFrame;
  };
  auto* const source = new ConduitAudioPrefetchSource(renderer, renderer->GetOptions(), 1);
  source->*& Access::mSamplesPerFrame = samplesPerFrame;
  source->*& Access::mFramesPerEntry = framesPerEntry;
  return source;
}

// A queue over a renderer, filled on the calling thread. The renderer is declared before the queue
// because the queue's initializer uses it.
struct Reader {
  explicit Reader(long channels = 2, long long samplesPerFrame = kFrame,
                  long long framesPerEntry = kFrame)
      : mRenderer(boost::make_shared<orvtest::PositionRenderer>(44100, channels)),
        mQueue(MakeSpacedFramesSource(mRenderer, samplesPerFrame, framesPerEntry),
               orvmediatypes::AudioFormat::CreateDefaultAudioFormat(
                   static_cast<unsigned long>(channels), 44100),
               kDuration, true) {
    mQueue.SetEndFrame(kDuration, kDuration / kFrame);
    mQueue.SetEndTime(kDuration);
  }

  void Start(long long frame = 0, bool looping = false) {
    mQueue.Start(frame, 1, looping, true);
    Fill(mQueue);
  }

  // Returns a copy of one channel, or an empty vector if the queue handed out no channels. The
  // sample at position p has the value p + 1 while positions are small, so a 0 means silence.
  std::vector<float> Read(long long position, long long count, long channel = 0) {
    float** channels = nullptr;
    mComplete = mQueue.GetAudioData(position, count, &channels);
    return channels ? std::vector(channels[channel], channels[channel] + count)
                    : std::vector<float>();
  }

  const boost::shared_ptr<orvtest::PositionRenderer> mRenderer;
  AudioStreamPrefetchQueue mQueue;
  bool mComplete = false;
};

TEST(AudioQueueTest, WhatIsMissingOrPastTheEndIsSilence) {
  Reader reader;
  reader.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  reader.Start();
  // Answers for frame 0 only. The read below then gets its last two samples and silence for the
  // frame that has not arrived, and is not complete.
  reader.mRenderer->Answer();
  EXPECT_THAT(reader.Read(kFrame - 2, 4), ElementsAre(kFrame - 1, kFrame, 0, 0));
  EXPECT_FALSE(reader.mComplete);

  reader.mQueue.SetEndTime(1000);
  // Silence past the end is the right answer, so this read counts as complete.
  EXPECT_THAT(reader.Read(998, 4), ElementsAre(999, 1000, 0, 0));
  EXPECT_TRUE(reader.mComplete);
  EXPECT_THAT(reader.Read(1001, 2), ElementsAre(0, 0));
  EXPECT_TRUE(reader.mComplete);

  // Gates, not latches: MinGW's std::latch loses wake-ups.
  orvcore::threads::Gate held(false);
  orvcore::threads::Gate read(false);
  const std::jthread holder([&] {
    const auto lock = reader.mQueue.TryLockForReading();
    held.Open();
    read.Wait(orvcore::threads::Gate::kWaitForever);
  });
  // The read must not begin before the other thread holds the lock. It then gives silence at once
  // and does not wait for the lock.
  held.Wait(orvcore::threads::Gate::kWaitForever);
  EXPECT_THAT(reader.Read(10, 2), ElementsAre(0, 0));
  EXPECT_FALSE(reader.mComplete);
  // Without this the holder would never finish, and joining it at the end of the test would hang.
  read.Open();
}

TEST(AudioQueueTest, AFrameIsFoundByTheSamplesBetweenFrames) {
  Reader reader(1, 1000, 1024);
  reader.mQueue.SetEndFrame(kDuration, kDuration / 1000);
  reader.Start(3);
  // Frame 3 begins at 3000, so the read starts 101 samples into it. Dividing by the 1024 samples
  // that a frame holds would give 29.
  EXPECT_EQ(orvtest::FindStretches(reader.Read(3101, 512)),
            std::vector<Stretch>({{3101, 3101 + 512}}));
  // Crosses from frame 3 into frame 4 at 4000, where the 24 samples that both frames hold must not
  // be heard twice.
  EXPECT_EQ(orvtest::FindStretches(reader.Read(3990, 20)), std::vector<Stretch>({{3990, 4010}}));
  EXPECT_TRUE(reader.mComplete);
}

TEST(AudioQueueTest, AReadGoesOnAtTheLoopsStartOrTheRegionsContinuation) {
  Reader reader;
  reader.mQueue.SetEndTime(3);
  reader.Start(0, true);
  // The loop is three samples long, so one read goes round it more than twice.
  EXPECT_THAT(reader.Read(1, 7), ElementsAre(2, 3, 1, 2, 3, 1, 2));
  EXPECT_THAT(reader.Read(3, 2), ElementsAre(1, 2));

  const auto region = boost::make_shared<PlayListRegion>(PlayListRegion{0, 0, 1000, 1, 0, 5000});
  reader.mQueue.SetEndTime(kDuration);
  reader.mQueue.SetPlayListData({{*region}});
  reader.mQueue.SetCurrentPlayListRegion(region);
  reader.Start();
  EXPECT_THAT(reader.Read(998, 4), ElementsAre(999, 1000, 5001, 5002));
  // The queue uses this same region object, so the change takes effect at once. The continuation
  // now lies outside the filled window: the silence stands for audio still to come, and the read
  // is incomplete.
  region->mContinueStart = 50 * kFrame;
  EXPECT_THAT(reader.Read(998, 4), ElementsAre(999, 1000, 0, 0));
  EXPECT_FALSE(reader.mComplete);
  // Nothing follows the region, so the same silence is now a complete answer.
  region->mContinueStart = -1;
  EXPECT_THAT(reader.Read(998, 4), ElementsAre(999, 1000, 0, 0));
  EXPECT_TRUE(reader.mComplete);

  // The last two of three passes through a region shorter than the read, and what follows it.
  *region = {0, 100, 200, 3, 1, 5000};
  // 50 samples are left of the second pass, 100 make up the third, and the remaining 150 come from
  // the continuation.
  EXPECT_THAT(orvtest::FindStretches(reader.Read(150, 300)),
              ElementsAre(Stretch{150, 200}, Stretch{100, 200}, Stretch{5000, 5150}));
}

TEST(AudioQueueTest, FastReversePlayDoesNotRepeatTheBlockBeforeAtTheStart) {
  Reader reader;
  reader.mQueue.SetSpeed(-2, 0);
  reader.Start();
  EXPECT_NEAR(reader.Read(10000, 512).front(), orvtest::SampleAt(9487), 2);
  // This read runs off the start of the audio. Anything left over from the read before would have
  // values near 9487, far above 612.
  const std::vector<float> last = reader.Read(100, 512);
  EXPECT_THAT(last, Each(testing::Le(612)));
  EXPECT_EQ(last.back(), 0);
}

TEST(AudioQueueTest, AnImpossibleReadFailsAndHandsOutNothing) {
  using Limits = std::numeric_limits<float>;
  // Each case breaks one limit: the position, the count, the input that the speed calls for, or
  // the speed itself. At speed 100, for example, 512 samples would take about 51,200 of input.
  const struct {
    long long mPosition, mCount;
    float mSpeed;
  } cases[] = {{-1, 8, 1},
               {0, 0, 1},
               {0, kFrame + 1, 1},
               {0, 512, 100},
               {0, 8193, 0.5F},
               {0, 8, 0},
               {0, 8, Limits::quiet_NaN()},
               {0, 8, -Limits::infinity()},
               {std::numeric_limits<long long>::max(), 8, 1}};
  Reader reader;
  reader.Start();
  for (const auto& [position, count, speed] : cases) {
    reader.mQueue.SetSpeed(speed, 0);
    EXPECT_TRUE(reader.Read(position, count).empty() && !reader.mComplete) << count << ' ' << speed;
  }
}

// The library's DLL keeps the inline members of the source template to itself, and a source of the
// test's own needs them; so the test below is built where the library's shared object exports them.
#if !defined(_WIN32)

// Rendered audio that gives the device a turn each time the queue steps from one frame to the next,
// as it does while it works out a new order for its window.
class SteppingSource : public ConduitAudioPrefetchSource {
 public:
  using ConduitAudioPrefetchSource::ConduitAudioPrefetchSource;
  void TickFrameNumber(long long& frame, long long step) override {
    ConduitAudioPrefetchSource::TickFrameNumber(frame, step);
    // The callback is empty except during the one ProcessFrame call under test.
    if (mOnStep) mOnStep();
  }
  std::function<void()> mOnStep;
};

// A hand drags the loop's end out while play is at the seam: the window, filled round the old
// seam, takes a new order. The device goes on reading it as it was meanwhile, and across the frame
// border where the window's order changes, and gets every block.
TEST(AudioQueueTest, TheDeviceReadsOnWhileTheWindowTakesTheOrderOfAMovedLoop) {
  constexpr long long kBlock = kFrame / 4;
  const auto renderer = boost::make_shared<orvtest::PositionRenderer>(44100, 1);
  auto* const source = new SteppingSource(renderer, renderer->GetOptions(), 1);
  AudioStreamPrefetchQueue queue(
      source, orvmediatypes::AudioFormat::CreateDefaultAudioFormat(1, 44100), kDuration, false);
  // Takes the last frame of the loop inclusively, so the end time is where the frame after it
  // begins.
  const auto setLoop = [&](long long first, long long last) {
    queue.SetLoopBackFrame(first * kFrame, first);
    queue.SetLoopBackTime(first * kFrame);
    queue.SetEndFrame((last + 1) * kFrame, last);
    queue.SetEndTime((last + 1) * kFrame);
  };
  setLoop(10, 19);
  // Filled round the old seam: frame 19 is followed by 10.
  queue.Start(18, 1, true, true);
  Fill(queue);

  long long position = 18 * kFrame + kFrame / 4;
  std::vector<float> heard;
  const auto playBlock = [&] {
    float** channels = nullptr;
    const bool complete = queue.GetAudioData(position, kBlock, &channels);
    EXPECT_TRUE(complete) << "at " << position;
    if (channels) heard.insert(heard.end(), channels[0], channels[0] + kBlock);
    // Moves on even if the read failed, so a lost block shows up as a break in the stretch at the
    // end.
    position += kBlock;
  };
  playBlock();
  setLoop(10, 25);
  // The device reads no further than frame 19, the last that the window holds in either order.
  source->mOnStep = [&] {
    // Joined at once, so the read falls in the middle of ProcessFrame, and on another thread as
    // the device's would.
    if (position + kBlock <= 20 * kFrame) std::jthread(playBlock).join();
  };
  queue.ProcessFrame();
  // The fills below step through frames too and must not play blocks of their own.
  source->mOnStep = nullptr;
  while (position < 21 * kFrame) {
    Fill(queue);
    playBlock();
  }
  // One unbroken stretch: nothing repeated, nothing left out, and no jump back to frame 10 after
  // frame 19.
  EXPECT_THAT(orvtest::FindStretches(heard),
              ElementsAre(Stretch{18 * kFrame + kFrame / 4, 21 * kFrame}));
}

#endif

TEST(AudioQueueTest, AReaderNeverGetsOtherAudioWhileThreeOtherThreadsWork) {
  constexpr long long kCount = 5000;
  Reader reader;
  // Frames arrive from another thread and out of order.
  reader.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread, .mNewestFirst = true});
  reader.Start(20);
  const std::jthread producer([&](std::stop_token stop) {
    // Refills until the jthread's destructor asks it to stop at the end of the test.
    EXPECT_TRUE(orvtest::WaitUntil([&] { return Fill(reader.mQueue), stop.stop_requested(); }));
  });
  const std::jthread builder([] { const Reader surround(6); });

  long long position = 20 * kFrame;
  for (int leg = 0; leg < 30; ++leg) {
    // The legs turn round again and again, and their lengths vary from 5 to 27 blocks: leg 4 has 5
    // + 28 % 23 = 10.
    const int direction = leg % 2 == 0 ? 1 : -1;
    reader.mQueue.SetSpeed(static_cast<float>(direction), position / kFrame);
    for (int block = 0; block < 5 + leg * 7 % 23; ++block, position += direction * kCount) {
      // In reverse the position is the end of the block, so its start lies one block lower.
      const long long start = direction > 0 ? position : position - kCount;
      std::vector<float> heard;
      ASSERT_TRUE(orvtest::WaitUntil([&] {
        // Incomplete reads may hold silence and are tried again. Only the complete one is checked,
        // and it must be exactly the audio asked for.
        return heard = reader.Read(start, kCount), reader.mComplete;
      })) << "leg "
          << leg;
      ASSERT_THAT(orvtest::FindStretches(heard), ElementsAre(Stretch{start, start + kCount}));
    }
  }
}

}  // namespace
}  // namespace orvplayer
