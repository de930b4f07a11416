/*
 * Drives the tone, audio and video prefetch sources by taking frames with GetNextFrame and checks
 * frame numbers, contents, readiness and signals. The audio and video sources send each request to
 * a test renderer, which answers at once or holds the request until the test answers it, so late,
 * stale and failed answers can be staged in a chosen order. The last tests watch the host's
 * buffers, which must be mapped, unmapped and released while other threads can still take the
 * source's render lock.
 */
#include <gmock/gmock.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>
#include <orvplayer/pipeline/sources/conduit_video_prefetch_source.h>
#include <orvplayer/pipeline/sources/tone_prefetch_source.h>
#include <orvplayer/pipeline/sync/elapsed_time.h>

#include "support/renderers.h"
#include "support/scoped_main_thread.h"
#include "support/wait.h"

namespace orvplayer {
namespace {

using orvtest::RenderBehaviour;
using testing::ElementsAre;
using testing::IsEmpty;
using Frames = std::vector<long long>;
using Seconds = boost::rational<long long>;

constexpr long kFailure = -42;
constexpr RenderBehaviour kHeld{.mAnswer = RenderBehaviour::kHeld};
// As the renderer does not confirm cancels, requests stay open after a Stop or a new Start, and
// the test can answer them late.
constexpr RenderBehaviour kDeaf{.mAnswer = RenderBehaviour::kHeld, .mConfirmsCancel = false};

const auto kStereo = orvmediatypes::CreateDefaultChannelLayout(2);

template <class T>
Frames TakeFrames(PrefetchSource<T>& source, int count) {
  Frames numbers;
  for (int taken = 0; taken < count; ++taken) {
    // The frame goes back at once, so a long series does not run out of buffers. The number is
    // noted even when no frame comes, as with the -1 after the end of a video.
    T frame = nullptr;
    numbers.push_back(source.GetNextFrame(&frame));
    if (frame) source.RecycleBuffer(frame);
  }
  return numbers;
}

// The tone

TEST(ToneSourceTest, BeginsAtThePhaseOfItsFrameOnEveryChannel) {
  TonePrefetchSource tone(440, 44100, 1 << 20, kStereo);
  // A frame has 32768 samples, so frame 3 begins at 98304. Frame 65536 begins at 2^31, where a
  // signed 32-bit counter wraps to -2^31. There the expected value, worked out in float, loses the
  // + 5 to rounding.
  for (const auto& [number, counter] : {std::pair(3, 98304.0F), std::pair(65536, -0x1p31F)}) {
    AudioFrame* frame = nullptr;
    tone.Start(number, 1);
    ASSERT_EQ(tone.GetNextFrame(&frame), number);
    for (const int channel : {0, 1}) {
      EXPECT_NEAR(frame->mBuffers[channel][5], std::sin((counter + 5) * (6.2831855F * 440 / 44100)),
                  1e-6);
    }
  }
  // Eight buffers suit 44100 Hz, and four times that rate raises the number to 12.
  EXPECT_EQ(tone.GetNumPrefetchBuffers(), 8);
  EXPECT_EQ(GetNumPrefetchBuffersForSampleRate(4 * 44100), 12);
}

// Audio

class AudioSourceTest : public testing::Test {
 protected:
  AudioSourceTest() {
    mSource->SetEndFrame(100);
    // A failed answer raises the abort signal only while the source is playing, so the fixture
    // turns that on.
    mSource->SetPlaying(true);
    mSource->GetSourceReadySignal().connect([this](auto*) { ++mReadySignals; });
    mSource->GetAbortPlaybackSignal().connect(
        [this](auto*, long status) { mAborts.push_back(status); });
  }

  // Returns null when the source has no frame to give. The caller keeps the frame until it
  // recycles it.
  AudioFrame* Request() {
    AudioFrame* frame = nullptr;
    mSource->GetNextFrame(&frame);
    return frame;
  }

  const boost::shared_ptr<orvtest::PositionRenderer> mRenderer =
      boost::make_shared<orvtest::PositionRenderer>(44100, 2);
  std::unique_ptr<ConduitAudioPrefetchSource> mSource =
      std::make_unique<ConduitAudioPrefetchSource>(mRenderer, mRenderer->GetOptions(), 100);
  int mReadySignals = 0;
  std::vector<long> mAborts;
};

TEST_F(AudioSourceTest, SourcesThatCouldNotWorkAreRefused) {
  const auto video = boost::make_shared<orvtest::FrameNumberRenderer>(Seconds(1));
  EXPECT_THROW(TonePrefetchSource(440, 44100, 1, {}), std::invalid_argument);
  EXPECT_THROW(TonePrefetchSource(440, 0, 1, kStereo), std::invalid_argument);
  EXPECT_THROW(ConduitAudioPrefetchSource(nullptr, mRenderer->GetOptions(), 1),
               std::invalid_argument);
  EXPECT_THROW(
      ConduitAudioPrefetchSource(mRenderer, orvtest::PositionRenderer(44100, 0).GetOptions(), 1),
      std::invalid_argument);
  EXPECT_THROW(ConduitVideoPrefetchSource(nullptr, 1, 1), std::invalid_argument);
  EXPECT_THROW(ConduitVideoPrefetchSource(video, 0, 1), std::invalid_argument);
}

// The loop covers frames 10 to 100, which is 91 frames. From 99 a step of 3 gives 102, and 102 -
// 91 = 11. Backwards, 9 becomes 9 + 91 = 100. Without looping, forward play runs on past 100,
// while backward play stops at 0, so 1 - 3 gives 0. A speed of 0 counts down like a negative one.
TEST_F(AudioSourceTest, FramesFollowTheDirectionAndTheLoop) {
  const struct {
    long long mStart, mStep;
    float mSpeed;
    bool mLooping;
    Frames mExpected;
  } cases[] = {{99, 1, 1, true, {99, 100, 10}},   {99, 3, 1, true, {99, 11, 14}},
               {99, 1, 1, false, {99, 100, 101}}, {11, 1, -1, true, {11, 10, 100}},
               {4, 3, -1, false, {4, 1, 0}},      {4, 1, 0, false, {4, 3, 2}}};
  mSource->SetLoopBackFrame(10);
  for (const auto& [start, step, speed, looping, expected] : cases) {
    mSource->SetSpeed(speed);
    mSource->SetLooping(looping);
    mSource->Start(start, step);
    EXPECT_EQ(TakeFrames(*mSource, 3), expected);
  }
}

TEST_F(AudioSourceTest, FramesFollowAPlayListEvenWithIndicesOutsideIt) {
  constexpr long long kFrame = kSamplesPerAudioFrame;
  // The first region holds frames 0 and 1 and plays twice, the second holds 50 and 51, and then
  // the list starts over at 0. The index of -3 does not keep the first region from playing.
  PlayListData list{{{0, 0, kFrame, 2}, {1, 50 * kFrame, 51 * kFrame}}, -3, 0, 0};
  mSource->SetLooping(true);
  mSource->SetPlayListData(list);
  mSource->Start(0, 1);
  EXPECT_THAT(TakeFrames(*mSource, 7), ElementsAre(0, 1, 0, 1, 50, 51, 0));

  // Index 9 lies past both regions. The frames then simply run on from 50 to 53, although the
  // second region ends at 51 and looping is on.
  list.mCurrentRegion = list.mLoopRegion = 9;
  mSource->SetPlayListData(list);
  mSource->Start(50, 1);
  EXPECT_THAT(TakeFrames(*mSource, 4), ElementsAre(50, 51, 52, 53));
}

TEST_F(AudioSourceTest, AnswersInAnyOrderFillTheirOwnFramesAndTheLastMakesItReady) {
  mRenderer->SetBehaviour(kHeld);
  // Although 100 buffers are asked for, just four frames are out at a time. The fifth request gets
  // null, and after a recycle the same frame comes back.
  mSource->SetNumBuffers(100);
  mSource->Start(3, 1);
  AudioFrame* const frames[] = {Request(), Request(), Request(), Request()};
  EXPECT_EQ(Request(), nullptr);
  EXPECT_EQ(mRenderer->GetRequestedTimes().front(), Seconds(3 * 32768, 44100));
  // Answering from the last request to the first leaves the indices of the open ones unchanged.
  // Index 3 belongs to frame 6, so its sample 7 is at 6 * 32768 + 7 = 196615.
  for (const std::size_t index : {3u, 2u, 1u, 0u}) {
    EXPECT_EQ(mReadySignals, 0);
    EXPECT_FALSE(frames[index]->IsRendered());
    mRenderer->Answer(index);
    const auto position = static_cast<long long>(3 + index) * kSamplesPerAudioFrame + 7;
    EXPECT_EQ(frames[index]->mBuffers[1][7], orvtest::SampleAt(position, 1));
  }
  EXPECT_EQ(mReadySignals, 1);

  mSource->RecycleBuffer(frames[2]);
  EXPECT_EQ(Request(), frames[2]);
}

TEST_F(AudioSourceTest, ReversePlayIsReadyWithTheFramesDownToTheFirst) {
  mSource->SetSpeed(-1);
  // Playing backwards from frame 2, two frames are enough for the ready signal, where the forward
  // run in the test above needed four.
  mSource->Start(2, 1);
  TakeFrames(*mSource, 2);
  EXPECT_EQ(mReadySignals, 1);
}

TEST_F(AudioSourceTest, AFailureAbortsOnlyWhilePlaying) {
  mSource->Start(0, 1);
  mRenderer->SetBehaviour({.mStatus = kFailure});
  AudioFrame* const frame = Request();
  mRenderer->SetBehaviour(kHeld);
  AudioFrame* const empty = Request();
  // Success without a buffer counts as a failure too and aborts with kStatusNoData. The id is
  // passed as a copy, so the call cannot change it by changing the frame.
  mSource->OnAudioFrameRendered(empty, orvcore::utility::Guid(empty->mRequestId), nullptr, 0);
  mSource->SetPlaying(false);
  // This answers the request for the second frame, which the renderer still holds. As playing is
  // now off, no third abort follows.
  mRenderer->AnswerAll(kFailure);
  EXPECT_FALSE(frame->IsRendered() || empty->IsRendered());
  EXPECT_THAT(mAborts, ElementsAre(kFailure, kStatusNoData));
}

TEST_F(AudioSourceTest, AnswersToAnEarlierRunOrToASourceThatIsGoneChangeNothing) {
  mRenderer->SetBehaviour(kDeaf);
  mSource->Start(0, 1);
  TakeFrames(*mSource, 4);
  mSource->Start(50, 1);
  AudioFrame* const frame = Request();
  // These four answers belong to the run that started at frame 0, so the frame of the new run
  // stays unrendered.
  for (int stale = 0; stale < 4; ++stale) mRenderer->Answer();
  EXPECT_FALSE(frame->IsRendered() || mSource->IsReady());
  mSource.reset();
  mRenderer->AnswerAll(kFailure);
  EXPECT_THAT(mAborts, IsEmpty());
}

TEST_F(AudioSourceTest, AnyAnswerSettlesACancelledRequest) {
  // The using declaration makes the inherited member reachable. The pointer formed from it still
  // has the base class's type, so it can be applied to a plain source.
  struct Access : ConduitAudioPrefetchSource {
    using ConduitAudioPrefetchSource::mCancelGate;
  };
  mRenderer->SetBehaviour(kDeaf);
  for (const long status : {conduit::kStatusSuccess, conduit::kStatusCancelled, kFailure}) {
    ConduitAudioPrefetchSource source(mRenderer, mRenderer->GetOptions(), 100);
    source.Start(0, 1);
    TakeFrames(source, 2);
    source.Stop();
    mRenderer->Answer(0, status);
    // Stop cancels two requests and the gate waits for both, so one answer is not enough. Success,
    // cancellation and failure all count as an answer.
    EXPECT_FALSE((source.*&Access::mCancelGate).IsOpen());
    mRenderer->Answer(0, status);
    EXPECT_TRUE((source.*&Access::mCancelGate).IsOpen()) << status;
  }
}

TEST_F(AudioSourceTest, APostedSignalIsDroppedWithItsRunOrItsSource) {
  const orvtest::ScopedMainThread mainThread;
  const auto send = [&] {
    mSource->SendSourceReadySignal();
    mSource->SendAbortPlaybackSignal(kFailure);
  };
  std::thread(send).join();
  // The stop drops the posted ready signal but not the abort, which is the single one expected
  // below. In the second round the source is gone before the flush, and neither signal arrives.
  mSource->Stop();
  MainThread::Flush();
  std::thread(send).join();
  mSource.reset();
  MainThread::Flush();
  EXPECT_EQ(mReadySignals, 0);
  EXPECT_THAT(mAborts, ElementsAre(kFailure));
}

// Video

class VideoSourceTest : public testing::Test {
 protected:
  // For video the end frame itself is not played: with 250 the last one is 249. The audio
  // fixture's end frame of 100 does play.
  VideoSourceTest() { mSource.SetEndFrame(250); }

  const boost::shared_ptr<orvtest::FrameNumberRenderer> mRenderer =
      boost::make_shared<orvtest::FrameNumberRenderer>(Seconds(1, 25));
  ConduitVideoPrefetchSource mSource{mRenderer, {1, 25}, 10};
};

TEST_F(VideoSourceTest, AsksForExactTimesASecondAndAHalfAhead) {
  ConduitVideoPrefetchSource source(mRenderer, {1001, 30000}, 10);
  source.SetEndFrame(100);
  source.Start(10, 1);
  TakeFrames(source, 1);
  // Frame 10 starts at 10 * 1001/30000 = 1001/3000 s, held as a fraction and so without rounding.
  EXPECT_THAT(mRenderer->GetRequestedTimes(), ElementsAre(Seconds(1001, 3000)));
  // At this rate 43 frames last about 1.43 s. Frames of a whole second still get three buffers.
  EXPECT_EQ(source.GetNumPrefetchBuffers(), 43);
  EXPECT_EQ(ConduitVideoPrefetchSource(mRenderer, 1, 10).GetNumPrefetchBuffers(), 3);
}

TEST_F(VideoSourceTest, PastTheLastFrameItEndsLoopsOrTurnsBack) {
  // From 247 a step of 4 would reach 251, so the last frame, 249, is given first and only then -1.
  mSource.Start(247, 4);
  EXPECT_THAT(TakeFrames(mSource, 3), ElementsAre(247, 249, -1));
  mSource.SetLooping(true);
  mSource.Start(248, 1);
  EXPECT_THAT(TakeFrames(mSource, 3), ElementsAre(248, 249, 0));
  mSource.SetSpeed(-1);
  mSource.Start(250, 1);
  EXPECT_THAT(TakeFrames(mSource, 2), ElementsAre(249, 248));
}

// At 1001/30000 s a frame, a region's end time may fall inside its last frame or at the start of
// the frame after it, which never plays.
TEST_F(VideoSourceTest, ARegionEndsWithTheLastFrameThatItsTimesTouch) {
  constexpr long long kLength = 1001;
  ConduitVideoPrefetchSource source(mRenderer, {kLength, 30000}, 10);
  source.SetEndFrame(299);
  source.SetLooping(true);
  // Times count in 1/30000 s. The first region ends at 4004, just where frame 4 starts, so it
  // plays 2 and 3, twice. The second ends at 11012, one unit into frame 11, which starts at 11011
  // and therefore still plays.
  source.SetPlayListData(
      {{{0, 2 * kLength, 4 * kLength, 2}, {1, 10 * kLength, 11 * kLength + 1}}, 0, 0, 0});
  source.Start(2, 1);
  EXPECT_THAT(TakeFrames(source, 8), ElementsAre(2, 3, 2, 3, 10, 11, 2, 3));
}

// The stamp is written under the picture's lock, which a reader holds while it maps the buffer. So
// a slow Map holds the completion back just before the stamp.
TEST(VideoStampTest, AFrameHasItsStampAsSoonAsItIsRendered) {
  struct Host : conduit::VideoRenderer, ferry::BinaryReference {
    void RenderVideo(const conduit::RenderCompletion& completion, const orvcore::utility::Guid& id,
                     const Seconds& /*time*/) override {
      // The lambda copies the completion and the id, because the references are not sure to last
      // beyond this call.
      mAnswer = [=](auto buffer) { completion(id, buffer, conduit::kStatusSuccess); };
    }
    void CancelVideoRender(const orvcore::utility::Guid& /*id*/) override {}
    void* Map() override {
      mMapping = true;
      // This only gives a frame that is published too early the time to show it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(mFrame->IsRendered());
      return mWords.data();
    }
    void Unmap(void* /*data*/) override {}

    std::function<void(boost::shared_ptr<ferry::BinaryReference>)> mAnswer;
    VideoFrame* mFrame = nullptr;
    // Atomic because the reader thread sets it while the thread that delivers the completion polls
    // it.
    std::atomic<bool> mMapping{false};
    std::array<std::uint32_t, 32> mWords{};
  };
  const auto host = boost::make_shared<Host>();
  ConduitVideoPrefetchSource source(host, {1, 25}, 10);
  source.SetEndFrame(250);
  source.Start(7, 1);
  ASSERT_EQ(source.GetNextFrame(&host->mFrame), 7);
  auto& picture = static_cast<PCVideoFrameData&>(*host->mFrame->mData);
  // The stamp is compared in milliseconds with a tolerance of 1. After more than 3 ms, a word that
  // was left at 0 can no longer pass.
  ASSERT_TRUE(orvtest::WaitUntil([&] { return SecondsSince(host->mFrame->mRequestTick) > 0.003; }));

  // The completion releases this stand-in as soon as it has attached the real buffer.
  Host standIn;
  std::jthread reader;
  const auto startReader = [&](auto*) {
    reader = std::jthread([&] { picture.Map(); });
    EXPECT_TRUE(orvtest::WaitUntil([&] { return host->mMapping.load(); }));
  };
  picture.SetReference({&standIn, startReader});
  host->mAnswer(host);
  ASSERT_TRUE(host->mFrame->IsRendered());
  picture.GetHeader();
  EXPECT_NEAR(host->mWords[88 / 4], host->mFrame->mRenderSeconds * 1000, 1);
}

// The host's buffers

// Notes each call of the library, and whether another thread could have delivered a completion
// meanwhile. A host whose pool and completions share a mutex would otherwise deadlock.
class WatchfulBuffer : public ferry::BinaryReference {
 public:
  // Both references must outlive the buffer, whose destructor still tries the mutex and adds to
  // the string.
  WatchfulBuffer(boost::recursive_mutex& renderLock, std::string& calls)
      : mRenderLock(renderLock), mCalls(calls) {}
  ~WatchfulBuffer() override { Note("release"); }

  void* Map() override {
    Note("map");
    return mSamples.data();
  }
  void Unmap(void* /*data*/) override { Note("unmap"); }

 private:
  void Note(const std::string& call) {
    // The mutex is recursive, so the calling thread could take it even while holding it. Only
    // another thread can tell, and the join makes the caller wait until the note is written.
    std::thread([&] {
      const std::unique_lock lock(mRenderLock, std::try_to_lock);
      mCalls += call + (lock ? ";" : " under the lock;");
    }).join();
  }

  boost::recursive_mutex& mRenderLock;
  std::string& mCalls;
  std::vector<float> mSamples = std::vector<float>(2 * kSamplesPerAudioFrame);
};

template <class T>
struct RenderLockAccess : PrefetchSource<T> {
  // The member pointer is formed through the derived class, which may name the inherited member,
  // and is then applied to the source itself.
  static auto& Of(PrefetchSource<T>& source) {
    return (source.*&RenderLockAccess::mRenderLock).GetMutex();
  }
};

TEST_F(AudioSourceTest, TheHostsBufferIsNeverCalledUnderTheRenderLock) {
  std::string calls;
  mSource->Start(0, 1);
  mRenderer->SetBehaviour(kHeld);
  AudioFrame* const frame = Request();
  // Nothing but the completion keeps this buffer, so it is copied from and released before the
  // call returns.
  mRenderer->AnswerWith(
      boost::make_shared<WatchfulBuffer>(RenderLockAccess<AudioFrame*>::Of(*mSource), calls));
  EXPECT_TRUE(frame->IsRendered());
  EXPECT_EQ(calls, "map;unmap;release;");
}

TEST_F(VideoSourceTest, TheHostsBufferIsNeverCalledUnderTheRenderLock) {
  std::string calls;
  mSource.Start(0, 1);
  mRenderer->SetBehaviour(kHeld);
  VideoFrame* frame = nullptr;
  mSource.GetNextFrame(&frame);
  mRenderer->AnswerWith(
      boost::make_shared<WatchfulBuffer>(RenderLockAccess<VideoFrame*>::Of(mSource), calls));
  frame->mData->GetPixels();
  // The new run must release the buffer now, while the string it writes to still exists: calls is
  // local and dies before the fixture's source.
  mSource.Start(50, 1);
  EXPECT_EQ(calls, "map;unmap;release;");
}

}  // namespace
}  // namespace orvplayer
