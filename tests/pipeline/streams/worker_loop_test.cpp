// The worker loop on a thread of its own, and the decisions that it carries out.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

#include <orvcore/trace.h>

#include "pipeline/streams/prefetch_pacing.h"
#include "pipeline/streams/stream_rig.h"
#include "support/scoped_main_thread.h"
#include "support/wait.h"

namespace orvtest {
namespace {

using orvplayer::PlaybackStream;

constexpr RenderBehaviour kHeld{.mAnswer = RenderBehaviour::kHeld};
// Far beyond a test's patience: a wait this long that is sat out fails the test.
constexpr long kAnHourInSeconds = 3600;

// Runs an armed stream's loop, and stops it in the end.
class Worker {
 public:
  explicit Worker(PlaybackStream& stream)
      : mStream(stream),
        mConnection(stream.GetStreamReadySignal().connect([this](auto) { mReady = true; })),
        mThread([&stream] { stream.Process(); }) {}
  ~Worker() { mStream.StopSynchronous(); }

  [[nodiscard]] bool GetsReady() {
    return ServeUntil([this] { return mReady; });
  }

 private:
  PlaybackStream& mStream;
  bool mReady = false;
  const boost::signals2::scoped_connection mConnection;
  const std::jthread mThread;
};

class WorkerLoopTest : public testing::Test {
  const ScopedMainThread mMainThread;
};

TEST(PacingTest, HoldsAboutASecondOfFrames) {
  // The last field of a fill is the time since the last refill: one sleep, unless said otherwise.
  const struct {
    orvplayer::QueueFill mFill;
    long long mStep, mRequest, mSleep;
  } cases[] = {
      {{30, 1, 20, 5, true, 1.5, 30, 0.05}, 1, 5, 50},
      {{30, 1, 5, 5, false, 1.5, 30, 0.05}, 1, 2, 50},
      {{30, 1, 40, 6, true, 1.5, 30, 0.05}, 1, 0, 50},
      {{10, 1, 10, 0, true, 1.5, 10, 0.1}, 1, 2, 100},
      {{30, 2, 10, 3, true, 1.5, 30, 0.066}, 3, 2, 100},
      {{30, 2, 15, 0, true, 1.5, 30, 0.066}, 1, 2, 50},
      {{30, 1, 5, 0, true, 1.5, 30, 0.05}, 1, 2, 50},   // An idle renderer catches up,
      {{30, 1, 5, 0, true, 1.5, 60, 0.05}, 1, 5, 50},   // also at twice the speed,
      {{30, 1, 5, 0, true, 1.5, 120, 0.05}, 2, 3, 66},  // but not at four times.
      {{60, 1, 20, 0, true, 1.5, 60, 0.05}, 1, 5, 50},  // A high frame rate recovers too.
      // One that answers inside the request looks idle. Taking 45 ms a frame, it makes a pass
      // last 140 ms, in which more is played than two frames.
      {{25, 1, 5, 0, true, 1.5, 25, 0.14}, 2, 2, 80},
      {{25, 1, 5, 0, true, 1.5, 25, 0.05}, 1, 2, 50},
      // A refill tops the queue up to the high mark, and a sleep's play takes it below again.
      {{25, 2, 11, 0, true, 1.5, 25, 0.08}, 1, 1, 50},
      {{25, 2, 11, 1, true, 1.5, 25, 0.08}, 2, 2, 80},
      // At 29.97 frames a second the sleep is cut to 66 ms, in which a frame still plays.
      {{30000.0 / 1001, 2, 13, 0, true, 1.5, 30000.0 / 1001, 0.066}, 1, 1, 50},
      // At half speed the frames last twice as long: twelve of them are most of a second.
      {{30, 1, 12, 1, true, 1.5, 15, 0.05}, 1, 2, 50},
      // At twice the speed a renderer of 31 ms a frame keeps up with every second frame but not
      // with every one, so a full queue keeps its step; one of 15 ms takes the smaller step, as
      // does one of 35 ms from a step of 3. Two frames a pass are what plays, so an idle renderer
      // is asked for one more.
      {{30000.0 / 1001, 2, 14, 0, true, 1.5, 60000.0 / 1001, 0.066, 0.031}, 2, 3, 66},
      {{30000.0 / 1001, 2, 14, 0, true, 1.5, 60000.0 / 1001, 0.066, 0.015}, 1, 4, 50},
      {{30000.0 / 1001, 3, 9, 0, true, 1.5, 60000.0 / 1001, 0.1, 0.035}, 2, 3, 66},
      // A low queue whose requests are on their way keeps a step at which the renderer's measured
      // pace gains on play: 35 ms a frame at twice the speed gains at every third frame, 60 ms
      // does not. One of 5 ms at speed 1 keeps up with every frame, so something slower than its
      // pace holds it up, and the queue takes the larger step. A renderer whose answers since, at
      // the step, fall behind play by more than a frame and the 4 frames that play while the two
      // requests on their way then render, is slower than measured.
      {{30000.0 / 1001, 3, 5, 2, true, 1.5, 60000.0 / 1001, 0.1, 0.035}, 3, 2, 100},
      {{30000.0 / 1001, 3, 5, 2, true, 1.5, 60000.0 / 1001, 0.1, 0.035, 1, 10, 2}, 3, 2, 100},
      {{30000.0 / 1001, 3, 5, 2, true, 1.5, 60000.0 / 1001, 0.1, 0.035, 1, 11, 2}, 4, 3, 133},
      {{30000.0 / 1001, 3, 5, 2, true, 1.5, 60000.0 / 1001, 0.1, 0.06}, 4, 3, 133},
      // Down to half its low mark the queue is not being refilled in time, whatever the measure.
      {{30000.0 / 1001, 3, 3, 2, true, 1.5, 60000.0 / 1001, 0.1, 0.035}, 4, 3, 133},
      // While it holds, a renderer is asked for no more than the requests that were on their way
      // as the hold began, and two: a pile would stand between play and the larger step.
      {{30000.0 / 1001, 3, 5, 5, true, 1.5, 60000.0 / 1001, 0.1, 0.035, 1, 4, 4}, 3, 1, 100},
      {{30000.0 / 1001, 3, 5, 6, true, 1.5, 60000.0 / 1001, 0.1, 0.035, 1, 4, 4}, 3, 0, 100},
      {{30000.0 / 1001, 3, 5, 1, true, 1.5, 60000.0 / 1001, 0.1, 0.035, 1, 4, 1}, 3, 3, 100},
      // One that is down to its last request is asked for one more; one with two, for two.
      {{30000.0 / 1001, 3, 5, 1, true, 1.5, 60000.0 / 1001, 0.1, 0.035}, 3, 3, 100},
      {{30, 1, 5, 5, true, 1.5, 30, 0.05, 0.005}, 2, 2, 66},
  };
  for (const auto& each : cases) {
    const orvplayer::RefillPace pace = ChooseRefillPace(each.mFill);
    EXPECT_THAT(std::tuple(pace.mStep, pace.mFramesToRequest, pace.mSleep.count()),
                testing::FieldsAre(each.mStep, each.mRequest, each.mSleep))
        << "case " << &each - cases;
  }
}

TEST(PacingTest, ALateQueueRestartsAheadWithALargerStep) {
  using namespace orvplayer;
  EXPECT_EQ(StepForRenderRate(30, 0.4, 6), 2);
  EXPECT_EQ(StepForRenderRate(30, 0.52, 6), 3);
  EXPECT_EQ(StepAfterFallingBehind(15, false), 16);
  EXPECT_EQ(StepAfterFallingBehind(16, false), 16);
  EXPECT_EQ(StepAfterFallingBehind(5, true), 1);
  EXPECT_EQ(FrameAfterPreRoll(95, 5, 2, true, 20, 100), 24);
  EXPECT_EQ(FrameAfterPreRoll(22, 5, -1, true, 20, 100), 98);
  EXPECT_EQ(FrameAfterPreRoll(95, 5, 2, false, 20, 100), 100);
  EXPECT_EQ(FrameAfterPreRoll(3, 5, -1, false, 0, 100), 0);
}

TEST_F(WorkerLoopTest, AStreamHasOneLoopAtMost) {
  AudioRig rig;
  int stops = 0;
  rig.mStream->GetStoppedSignal().connect([&](auto) { ++stops; });
  rig.Arm(0);
  rig.mStream->StopSynchronous();
  // A loop that was posted before the stop, and gets its thread only now, does nothing.
  rig.mStream->QueueCommand([] { ADD_FAILURE() << "a command ran on a stopped stream"; });
  rig.mStream->Process();
  rig.mStream->ResetCommandQueue();
  EXPECT_TRUE(rig.mRenderer->GetRequestedTimes().empty());

  rig.Arm(0);
  {
    Worker first(*rig.mStream);
    ASSERT_TRUE(first.GetsReady());
    rig.mStream->Process();
    rig.mStream->Stop(true);
    rig.Arm(0);
    Worker second(*rig.mStream);
    ASSERT_TRUE(second.GetsReady());
  }
  orvplayer::MainThread::Flush();
  EXPECT_EQ(stops, 2);
}

// Without a main thread a slot runs on the loop's thread, and may arm the next run from there.
TEST(WorkerLoopWithoutMainThreadTest, AStoppedSlotMayArmTheNextRun) {
  AudioRig rig;
  std::atomic<int> stops = 0;
  std::atomic<bool> armed = false;
  rig.mStream->GetStoppedSignal().connect([&](const auto& stream) {
    if (++stops > 1) return;
    stream->StartPending();
    stream->PreRollMedia();
    armed = true;
  });
  rig.Arm(0);
  std::thread first([&] { rig.mStream->Process(); });
  ASSERT_TRUE(WaitUntil([&] { return rig.mStream->IsStreamReady(); }));
  rig.mStream->Stop(true);
  if (!WaitUntil([&] { return armed.load(); })) {
    first.detach();
    FAIL() << "the slot waits for the loop that raised it";
  }
  first.join();

  std::thread second([&] { rig.mStream->Process(); });
  EXPECT_TRUE(WaitUntil([&] { return rig.mStream->IsStreamReady(); }));
  rig.mStream->StopSynchronous();
  second.join();
  EXPECT_EQ(stops, 2);
}

TEST_F(WorkerLoopTest, APausedLoopWakesForAReset) {
  AudioRig rig;
  rig.mStream->SetPrefetchSleepTime(kAnHourInSeconds * 1000);
  rig.Arm(0);
  Worker worker(*rig.mStream);
  ASSERT_TRUE(worker.GetsReady());
  rig.mStream->Start();
  rig.mStream->Pause();
  rig.mStream->SetPosition(30 * kFrame);
  rig.mStream->ResetPrefetch(std::chrono::milliseconds(kPatience).count());
  rig.mStream->Unpause();
  EXPECT_THAT(rig.Render(1), testing::ElementsAre(SampleAt(30 * kFrame)));
}

TEST_F(WorkerLoopTest, AudioIsReadyOnlyOnceTheFrameAtThePlayHeadIsThere) {
  for (const float speed : {1.0F, -1.0F}) {
    AudioRig rig;
    rig.mRenderer->SetBehaviour(kHeld);
    rig.mStream->SetSpeed(speed);
    rig.Arm(speed > 0 ? AudioRig::kDuration - 100 : 100);
    RunPreRoll(*rig.mStream);
    const auto& source = *FirstQueue(*rig.mStream).GetPrefetchSource();
    while (!source.IsReady()) ASSERT_TRUE(rig.mRenderer->Answer());
    rig.mStream->Start();
    EXPECT_EQ(rig.Render(512).size(), 100u);
  }
}

// A restart pre-pads the frame at the play head, so a pause that cuts its fill short must leave the
// rest for the resumption, or for the restart of a seek while paused: the renderer answers one
// request for each pass of the worker, and play resumes once the stream is ready. The pause itself
// waits for no render.
TEST_F(WorkerLoopTest, APauseDuringARestartLeavesTheQueueUnreadyUntilThePlayHeadsFrameIsThere) {
  constexpr long long kBlock = 512;
  constexpr long long kHead = 30 * kFrame + kFrame / 2;
  constexpr long long kStayPut = -1;
  const struct {
    float mSpeed;
    bool mInPlayList;
    long long mSeekWhilePaused;
  } cases[] = {{1, false, kStayPut},
               {-1, false, kStayPut},
               {1, true, kStayPut},
               {1, false, 40 * kFrame + kFrame / 2},
               {-1, false, 20 * kFrame + kFrame / 2}};
  for (const auto& [speed, inPlayList, seek] : cases) {
    SCOPED_TRACE(testing::Message() << speed << ", " << inPlayList << ", " << seek);
    AudioRig rig;
    const auto& source = *FirstQueue(*rig.mStream).GetPrefetchSource();
    if (inPlayList) rig.mStream->SetPlayListData(MakePlayList({{5 * kFrame, 50 * kFrame}}, false));
    rig.Start(10 * kFrame, speed);
    rig.Render(kBlock);
    rig.mRenderer->SetBehaviour(kHeld);
    rig.mStream->SetPosition(kHead);
    rig.mStream->SetCurrentRenderPosition(kHead);
    ASSERT_THAT(rig.Render(kBlock), testing::IsEmpty());

    std::jthread pause;
    rig.mRenderer->OnNextRequest([&] {
      pause = std::jthread([&] { rig.mStream->Pause(); });
      ASSERT_TRUE(WaitUntil([&] { return IsPauseWaiting(*rig.mStream); }));
    });
    RunRefillPass(*rig.mStream);
    pause.join();
    // The fill gave way after its first request, whose render is still to come.
    ASSERT_EQ(rig.mRenderer->GetNumWaiting(), 1u);
    rig.mRenderer->AnswerAll();
    EXPECT_FALSE(source.IsReady());

    const long long resumed = seek == kStayPut ? kHead : seek;
    if (seek != kStayPut) {
      rig.mStream->SetPosition(seek);
      rig.mStream->ResetPrefetch(0);
      RunRefillPass(*rig.mStream);
    }
    rig.mStream->Unpause();
    for (int pass = 0; pass < 8 && !source.IsReady(); ++pass) {
      RunRefillPass(*rig.mStream);
      rig.mRenderer->Answer();
    }
    ASSERT_TRUE(source.IsReady());
    RunRefillPass(*rig.mStream);
    // The last sample of each block, -1 for a miss.
    std::vector<long long> heard;
    std::vector<long long> expected;
    for (long long block = 1; block <= 4; ++block) {
      const std::vector<float> samples = rig.Render(kBlock);
      heard.push_back(std::ssize(samples) == kBlock ? PositionOf(samples.back()) : -1);
      expected.push_back(speed > 0 ? resumed + block * kBlock - 1 : resumed - block * kBlock);
    }
    EXPECT_EQ(heard, expected);
  }
}

// The stream's thread takes a change of the end up, as the player's command does, while the device
// renders blocks back to back across the old end: every wrap there after the change was judged
// leaves the judgement stale, whichever thread saw it.
TEST_F(WorkerLoopTest, AWrapAtTheOldEndWhileTheEndMovesStalesItsJudgement) {
  constexpr long long kBlock = 512;
  constexpr long long kLoopBack = 10 * kFrame;
  constexpr long long kEnd = 16 * kFrame;
  AudioRig rig;
  SetRange(*rig.mStream, {kLoopBack, kEnd, true});
  rig.Start(kLoopBack + kFrame);
  orvplayer::AudioPlaybackStream& stream = *rig.mStream;
  const auto at = [&] { return stream.GetCurrentRenderPosition(); };
  // Once the change is taken up, the device stops by itself after it has wrapped or passed the old
  // end, well before the new one.
  const auto leftTheOldEnd = [&] { return at() < kEnd - 3 * kBlock || at() >= kEnd + 2 * kBlock; };
  std::atomic<bool> rendering{false};
  std::atomic<bool> takenUp{false};
  std::jthread device([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (!rendering) continue;
      float** channels = nullptr;
      RenderOnDevice(stream, kBlock, &channels);
      if (takenUp && leftTheOldEnd()) rendering = false;
    }
  });
  int unnoted = 0;
  for (long long trial = 0; trial < 500; ++trial) {
    stream.SetEndTime(kEnd);
    stream.SetCurrentRenderPosition(kEnd - 6 * kBlock - trial % kBlock);
    stream.TakeStaleJudgement();
    takenUp = false;
    rendering = true;
    while (at() < kEnd - 2 * kBlock && at() >= kLoopBack + kBlock) std::this_thread::yield();
    const orvplayer::Playable::EdgesReached judged = stream.GetEdgesReached();
    stream.SetEndTime(kEnd + 20 * kFrame);
    stream.TakeUpJudgedChange({judged, true, false});
    takenUp = true;
    while (rendering) std::this_thread::yield();
    const bool wrapped = stream.GetEdgesReached().mWraps != judged.mWraps;
    unnoted += static_cast<int>(wrapped && !stream.TakeStaleJudgement());
  }
  EXPECT_EQ(unnoted, 0);
}

TEST_F(WorkerLoopTest, VideoPreRollDoesNotWaitForFramesThatCannotCome) {
  const struct {
    Range mRange;
    long long mFrame;
    float mSpeed;
  } cases[] = {{{0, 250, false}, 225, 1},
               {{0, 250, false}, 249, 1},
               {{0, 250, false}, 5, -1},
               {{100, 125}, 110, 1},
               {{100, 112}, 110, -1}};
  for (const auto& [range, frame, speed] : cases) {
    VideoRig rig;
    rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread});
    rig.mSource->SetMaxPreRollTime(kAnHourInSeconds);
    SetRange(*rig.mStream, range);
    rig.mStream->SetSpeed(speed);
    rig.Arm(frame);
    Worker worker(*rig.mStream);
    ASSERT_TRUE(worker.GetsReady()) << frame;
    EXPECT_EQ(rig.Show(frame), frame);
  }
}

TEST_F(WorkerLoopTest, AFailedRenderAbortsWithItsStatus) {
  const auto expectAbort = [](auto&& rig) {
    long status = 0;
    rig.mRenderer->SetBehaviour({.mStatus = -42});
    const boost::signals2::scoped_connection connection =
        rig.mStream->GetAbortPlaybackSignal().connect([&](auto, long value) { status = value; });
    rig.Arm(0);
    const Worker worker(*rig.mStream);
    EXPECT_TRUE(ServeUntil([&] { return status == -42; }));
  };
  expectAbort(AudioRig());
  expectAbort(VideoRig());
}

TEST_F(WorkerLoopTest, ARendererThatNeverAnswersDoesNotHoldUpAStop) {
  VideoRig rig;
  rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld, .mConfirmsCancel = false});
  rig.mSource->SetMaxPreRollTime(kAnHourInSeconds);
  rig.Arm(0);
  {
    const Worker worker(*rig.mStream);
    ASSERT_TRUE(WaitUntil([&] { return rig.mRenderer->GetNumWaiting() == 12; }));
  }
  EXPECT_EQ(rig.mRenderer->GetNumCancelled(), 12u);
  rig.mRenderer->AnswerAll();
}

TEST_F(WorkerLoopTest, AVideoPreRollGivesWayToANewerJumpAndToAPause) {
  constexpr std::size_t kBatch = 12;
  VideoRig rig;
  rig.mRenderer->SetBehaviour(kHeld);
  rig.mSource->SetMaxPreRollTime(kAnHourInSeconds);
  const auto asksForBatchFrom = [&](long long frame) {
    return WaitUntil([&] {
      const auto times = rig.mRenderer->GetRequestedTimes();
      return times.size() >= kBatch &&
             times[times.size() - kBatch] == ScriptedRenderer::Seconds(frame, VideoRig::kFrameRate);
    });
  };
  rig.Arm(0);
  Worker worker(*rig.mStream);
  ASSERT_TRUE(asksForBatchFrom(0));
  rig.mStream->SetPosition(50);
  ASSERT_TRUE(worker.GetsReady());
  rig.mStream->Start();
  ASSERT_TRUE(asksForBatchFrom(50));
  rig.mStream->SetPosition(100);
  ASSERT_TRUE(asksForBatchFrom(100));
  EXPECT_EQ(rig.mRenderer->GetNumWaiting(), kBatch);

  const std::jthread pause([&] { rig.mStream->Pause(); });
  EXPECT_TRUE(WaitUntil([&] { return rig.mStream->IsPaused(); }));
  EXPECT_EQ(rig.mRenderer->GetRequestedTimes().size(), 3 * kBatch);
  rig.mRenderer->SetBehaviour({});
  EXPECT_EQ(rig.Show(100), 100);
}

// The renderer answers the first request of the start's pre-roll at once and the rest only after a
// while, as a decoder does that has to fill a second of frames. Each way the player makes the play
// head jump then asks first for the frame where play is, or as many frames ahead as that first
// answer took, and shows it as soon as the renderer has answered that one request.
TEST_F(WorkerLoopTest, AJumpDuringPlayShowsItsFirstFrameOnceThatIsRendered) {
  constexpr long long kStart = 50;
  constexpr long long kTarget = 100;
  constexpr std::chrono::milliseconds kRestOfPreRoll(400);
  constexpr long long kFramesOfPreRoll = kRestOfPreRoll.count() * VideoRig::kFrameRate / 1000;
  using Stream = orvplayer::VideoPlaybackStream;
  const struct {
    const char* mWhat;
    float mSpeed;
    long long mPlace;  // Where play is once the jump is made.
    std::function<void(Stream&)> mJump;
  } cases[] = {
      {"seek", 1, kTarget, [](Stream& stream) { stream.SetPosition(kTarget); }},
      {"seek in reverse", -1, kTarget, [](Stream& stream) { stream.SetPosition(kTarget); }},
      {"resumption after a seek while paused", 1, kTarget,
       [](Stream& stream) {
         stream.Pause();
         stream.SetPosition(kTarget);
         stream.ResetPrefetch(0);
         stream.Unpause();
       }},
      {"end of a scrub", 1, kTarget,
       [](Stream& stream) {
         stream.StartScrubbing();
         stream.SetPosition(kTarget);
         stream.StopScrubbing();
       }},
      {"turn", 2, kStart, [](Stream& stream) { stream.SetSpeed(-1); }},
  };
  for (const auto& [what, speed, place, jump] : cases) {
    SCOPED_TRACE(what);
    VideoRig rig;
    rig.mSource->SetMaxPreRollTime(kAnHourInSeconds);
    rig.mRenderer->OnNextRequest(
        [&rig] { rig.mRenderer->OnNextRequest([&rig] { rig.mRenderer->SetBehaviour(kHeld); }); });
    rig.mStream->SetSpeed(speed);
    const auto armed = std::chrono::steady_clock::now();
    rig.Arm(kStart);
    Worker worker(*rig.mStream);
    ASSERT_TRUE(WaitUntil([&] { return rig.mRenderer->GetNumWaiting() > 0; }));
    // A start shows nothing before its stream is ready, where the sound waits too.
    EXPECT_EQ(rig.Show(kStart), -1);
    std::this_thread::sleep_until(armed + kRestOfPreRoll);
    rig.mRenderer->SetBehaviour({});
    ASSERT_TRUE(worker.GetsReady());
    rig.mStream->Start();
    ASSERT_EQ(rig.Show(kStart), kStart);

    rig.mRenderer->SetBehaviour(kHeld);
    const std::size_t asked = rig.mRenderer->GetRequestedTimes().size();
    // The clock stands still and the queue is full, so every request from now on is the jump's.
    jump(*rig.mStream);
    ASSERT_TRUE(WaitUntil([&] { return rig.mRenderer->GetRequestedTimes().size() > asked; }));
    const long long first = boost::rational_cast<long long>(
        rig.mRenderer->GetRequestedTimes()[asked] * VideoRig::kFrameRate);
    EXPECT_LT(std::abs(first - place), kFramesOfPreRoll / 2) << first;
    ASSERT_TRUE(rig.mRenderer->Answer());
    EXPECT_TRUE(ServeUntil([&] { return rig.Show(first) == first; })) << first;
    rig.mRenderer->SetBehaviour({});
  }
}

// A queue that takes every frame at half speed holds all that speed 1 plays: it keeps them.
TEST_F(WorkerLoopTest, AReturnToSpeedOneKeepsTheFramesOfASlowerSpeed) {
  constexpr long long kStart = 50;
  VideoRig rig;
  rig.mStream->SetSpeed(0.5F);
  rig.Arm(kStart);
  Worker worker(*rig.mStream);
  ASSERT_TRUE(worker.GetsReady());
  rig.mStream->Start();
  ASSERT_EQ(rig.Show(kStart), kStart);
  rig.mRenderer->SetBehaviour(kHeld);
  const std::size_t asked = rig.mRenderer->GetRequestedTimes().size();
  rig.mStream->SetSpeed(1);
  EXPECT_FALSE(FirstQueue(*rig.mStream).IsJumpPending());
  for (long long frame = kStart + 1; frame < kStart + 5; ++frame) {
    EXPECT_TRUE(ServeUntil([&] { return rig.Show(frame) == frame; })) << frame;
  }
  EXPECT_EQ(rig.mRenderer->GetRequestedTimes().size(), asked);
  rig.mRenderer->SetBehaviour({});
}

// Play passes the frames of the jump's first batch before the renderer has answered for any of
// them: the jump starts again from where play has got to.
TEST_F(WorkerLoopTest, AJumpWhoseFirstFrameComesTooLateStartsAgainFromWherePlayIs) {
  constexpr long long kTarget = 100;
  constexpr long long kPlayedOn = 120;
  VideoRig rig;
  rig.mSource->SetMaxPreRollTime(kAnHourInSeconds);
  rig.Arm(0);
  Worker worker(*rig.mStream);
  ASSERT_TRUE(worker.GetsReady());
  rig.mStream->Start();
  rig.mRenderer->SetBehaviour(kHeld);
  const std::size_t asked = rig.mRenderer->GetRequestedTimes().size();
  rig.mStream->SetPosition(kTarget);
  ASSERT_TRUE(WaitUntil([&] { return rig.mRenderer->GetRequestedTimes().size() > asked; }));
  ASSERT_EQ(rig.Show(kPlayedOn), -1);

  ASSERT_TRUE(rig.mRenderer->Answer());
  long long first = orvplayer::kNone;
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& time : rig.mRenderer->GetRequestedTimes()) {
      first = boost::rational_cast<long long>(time * VideoRig::kFrameRate);
      if (first >= kPlayedOn) return true;
    }
    return false;
  }));
  ASSERT_TRUE(rig.mRenderer->Answer());
  EXPECT_TRUE(ServeUntil([&] { return rig.Show(first) == first; })) << first;
  rig.mRenderer->SetBehaviour({});
}

// The renderer answers a jump's first frame and then stalls for the rest of the pre-roll,
// while play stands on that frame. Once it answers at once again and the queue falls behind, the
// restart must not look seconds ahead.
TEST_F(WorkerLoopTest, AStallAfterAJumpsFirstFrameLeavesNoHugeLead) {
  VideoRig rig;
  rig.Arm(0);
  Worker worker(*rig.mStream);
  ASSERT_TRUE(worker.GetsReady());
  rig.mStream->Start();
  ASSERT_EQ(rig.Show(0), 0);
  rig.mRenderer->OnNextRequest(
      [&rig] { rig.mRenderer->OnNextRequest([&rig] { rig.mRenderer->SetBehaviour(kHeld); }); });
  rig.mStream->SetPosition(100);
  ASSERT_TRUE(ServeUntil([&] { return rig.Show(100) == 100; }));
  // The pre-roll sits out its time with the rest held.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  rig.mRenderer->SetBehaviour({});
  for (int pass = 0; pass < 50; ++pass) {
    orvplayer::MainThread::Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const std::size_t asked = rig.mRenderer->GetRequestedTimes().size();
  // Play jumps on past what the queue holds: it falls behind.
  long long frame = 160;
  for (int i = 0; i < 5 && !rig.IsBehind(); ++i) rig.Show(frame + i);
  ASSERT_TRUE(WaitUntil([&] { return rig.mRenderer->GetRequestedTimes().size() > asked; }));
  const auto frames = rig.GetAskedFor();
  EXPECT_LT(frames[asked] - frame, 25) << "first after the restart " << frames[asked];
}

TEST_F(WorkerLoopTest, AMissIsTracedByTheLoopAndNotByTheDevice) {
  AudioRig rig;
  std::vector<std::string> lines;
  orvcore::debug::SetTraceSink([&](const std::string& line) { lines.push_back(line); });
  orvcore::debug::EnableTrace("Player", 5);
  rig.Start(0);
  rig.mStream->SetCurrentRenderPosition(30 * kFrame);
  rig.Render(512);
  EXPECT_THAT(lines, testing::IsEmpty());
  RunRefillPass(*rig.mStream);
  EXPECT_THAT(lines, testing::ElementsAre(testing::HasSubstr("Prefetch behind detected")));
  orvcore::debug::DisableTrace("Player");
  orvcore::debug::SetTraceSink({});
}

TEST_F(WorkerLoopTest, ACommandThatHoldsItsStreamDoesNotKeepItAlive) {
  boost::weak_ptr<PositionRenderer> renderer;
  {
    AudioRig rig;
    renderer = rig.mRenderer;
    rig.Start(0);
    rig.mStream->QueueCommand([stream = rig.mStream] {});
    rig.Render(512);
    rig.mStream->QueueCommand([stream = rig.mStream] {});
    rig.mStream->StopSynchronous();
  }
  EXPECT_TRUE(renderer.expired());
}

TEST_F(WorkerLoopTest, TheDeviceHearsNoWrongSampleWhileTheHostAndTheLoopWork) {
  AudioRig rig;
  orvplayer::AudioPlaybackStream& stream = *rig.mStream;
  rig.mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kOnThread});
  stream.SetPrefetchSleepTime(1);
  rig.Arm(30 * kFrame);
  Worker worker(stream);
  ASSERT_TRUE(worker.GetsReady());
  stream.Start();

  std::atomic<int> blocksHeard{0};
  const std::jthread device([&](std::stop_token stop) {
    for (; !stop.stop_requested(); std::this_thread::sleep_for(std::chrono::microseconds(100))) {
      // Blocks keep to a grid, on which the loop's ends lie too.
      const std::vector<float> block = rig.Render(512);
      if (block.empty()) continue;
      EXPECT_EQ(std::abs(block.front() - block.back()), 511);
      ++blocksHeard;
    }
  });
  ForSeeds(1, [&](Dice& dice) {
    for (int change = 0; change < 30; ++change) {
      const long long position = dice.Between(20, 40) * kFrame;
      const float speed = dice.OneOf({1.0F, -1.0F});
      stream.Pause();
      stream.SetPosition(position);
      SetRange(stream, {position - dice.Between(1, 4) * kFrame, position + kFrame});
      if (change % 2 == 0) stream.ResetPrefetch(200);
      stream.Unpause();
      stream.QueueCommand([&stream, speed] { stream.SetSpeed(speed); });
      ASSERT_TRUE(ServeUntil([&, target = blocksHeard + 10] { return blocksHeard >= target; }));
    }
  });
}

TEST(StreamClockTest, TickWrapsTheClockAndSaysSoOnlyForALoopingStream) {
  AudioRig rig;
  int wraps = 0;
  rig.mStream->GetStreamLoopedBackSignal().connect([&](auto) { ++wraps; });
  for (const bool looping : {false, true}) {
    rig.mStream->SetLooping(looping);
    rig.mStream->SetPosition(190);
    rig.mStream->Tick(15, true, 100, 200, 1);
    rig.mStream->Tick(15, true, 100, 200, 1);
    EXPECT_EQ(rig.mStream->GetPosition(), 120);
    // The player has turned, and the stream's own speed follows through its queue.
    rig.mStream->Tick(-15, true, 100, 200, -1);
    EXPECT_EQ(rig.mStream->GetPosition(), 105);
    EXPECT_EQ(wraps, looping ? 1 : 0);
  }
}

}  // namespace
}  // namespace orvtest
