// What the render path does to a block: gain, scrub windows, silence and queued commands.
#include <gmock/gmock.h>

#include <array>
#include <thread>
#include <utility>

#include <orvcore/realtime.h>

#include "pipeline/streams/stream_rig.h"
#include "support/memory_audio_file.h"
#include "support/scoped_main_thread.h"

namespace orvtest {
namespace {

using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

class AudioRenderTest : public testing::Test, protected AudioRig {
 protected:
  AudioRenderTest() : AudioRig(0, 2) {}

  void Scrub(long long start, long long end, float speed) {
    mStream->SetSpeed(speed);
    mStream->SetPosition(start);
    mStream->StartScrubbing();
    mStream->PreRollMediaSynchronous();
    const long long first = speed < 0 ? end : start;
    mStream->WriteScrubRequest({start, first, first, end, speed, false});
  }
};

float Fade(long long fromEdge, long long length) {
  return std::min(static_cast<float>(fromEdge) / static_cast<float>(length), 1.0F);
}

TEST_F(AudioRenderTest, AChangeOfGainIsRampedOverOneBlockOnEveryChannel) {
  Start(99);
  mStream->SetGain(0);
  EXPECT_THAT(Render(4), ElementsAre(100, 101 * 0.75F, 102 * 0.5F, 103 * 0.25F));
  EXPECT_THAT(Render(2), ElementsAre(0, 0));
  mStream->SetGain(0.5F);
  Render(2);
  float** channels = nullptr;
  ASSERT_EQ(RenderOnDevice(*mStream, 1, &channels), 1);
  EXPECT_EQ(channels[1][0], SampleAt(107, 1) / 2);
}

TEST_F(AudioRenderTest, AScrubWindowPlaysOnceWithAFadeAtEitherEdge) {
  for (const auto& [length, speed] : {std::pair(100, 1), {1024, 1}, {1024, -1}, {1300, -1}}) {
    Scrub(2000, 2000 + length, static_cast<float>(speed));
    std::vector<float> heard;
    for (int block = 0; block < 5; ++block) std::ranges::copy(Render(512), back_inserter(heard));
    ASSERT_EQ(std::ssize(heard), length);
    const int fade = std::min(length, 128);
    for (int index = 0; index < length; ++index) {
      const float sample = SampleAt(2000 + (speed > 0 ? index : length - 1 - index));
      ASSERT_FLOAT_EQ(heard.data()[index],
                      sample * Fade(index, fade) * Fade(length - 1 - index, fade))
          << index << " of " << length;
    }
    mStream->StopScrubbing();
    mStream->StopSynchronous();
  }
}

TEST_F(AudioRenderTest, TheScrubPositionTrailsByTheLatency) {
  mStream->SetOutputLatency(1024);
  Scrub(2000, 6000, 1);
  for (const long long heard : {2000, 2000, 2512, 3024}) {
    Render(512);
    EXPECT_EQ(mStream->GetCurrentScrubPosition(), heard);
  }
}

TEST_F(AudioRenderTest, AScrubWindowWaitsForItsAudio) {
  Scrub(0, 512, 1);
  Render(512);
  constexpr long long kFar = 30 * kFrame;
  mStream->SetPosition(kFar);
  mStream->WriteScrubRequest({kFar, kFar, kFar, kFar + 512, 1, false});
  EXPECT_THAT(Pull(512), IsEmpty());
  EXPECT_EQ(Render(512).at(200), SampleAt(kFar + 200));
}

TEST_F(AudioRenderTest, OnlyARollingStreamAdvances) {
  float** channels = nullptr;
  EXPECT_EQ(RenderOnDevice(*mStream, 512, &channels), 512);
  EXPECT_EQ(channels, nullptr);
  mStream->SetInputMonitoring(true);
  EXPECT_THAT(Render(2), ElementsAre(0, 0));
  mStream->SetInputMonitoring(false);

  Start(1000);
  EXPECT_EQ(RenderOnDevice(*mStream, -5, &channels), 0);
  EXPECT_EQ(RenderOnDevice(*mStream, 100, nullptr), 100);
  mStream->Pause();
  EXPECT_THAT(Render(512), IsEmpty());
  EXPECT_EQ(mStream->GetCurrentRenderPosition(), 1100);
  mStream->Unpause();
  EXPECT_THAT(Render(1), ElementsAre(SampleAt(1000)));
}

// A command of the device thread that stands for a call of the main thread, which takes locks that
// the device thread may not.
template <class Call>
auto AsFromTheMainThread(Call call) {
  return [call] {
    const orvcore::threads::RealtimeExemption mainThreads;
    call();
  };
}

// A resumption or a start on the main thread may land between a block's look at the transport and
// its render; a command of the device thread lands there every time. The block that began paused
// or stopped does not advance, so the media that it read would play again with the next one.
TEST_F(AudioRenderTest, ABlockThatBeganStillPlaysNoMediaThoughPlayRollsDuringIt) {
  mStream->SetInputMonitoring(true);
  Start(1000);
  mStream->Pause();
  mStream->QueueCommand(AsFromTheMainThread([stream = mStream.get()] { stream->Unpause(); }));
  EXPECT_THAT(Render(512), IsEmpty());
  EXPECT_THAT(Render(2), ElementsAre(SampleAt(1000), SampleAt(1001)));

  mStream->StopSynchronous();
  Arm(3000);
  RunPreRoll(*mStream);
  mStream->QueueCommand(AsFromTheMainThread([stream = mStream.get()] { stream->Start(); }));
  EXPECT_THAT(Render(512), IsEmpty());
  EXPECT_THAT(Render(2), ElementsAre(SampleAt(3000), SampleAt(3001)));
}

// The same window the other way: a pause lands after a block's look at the transport. The block
// plays nothing, so the player, which resumes where rendering broke off, must find the render
// position where the last sound heard ended.
TEST_F(AudioRenderTest, APauseThatLandsDuringABlockHoldsWhereTheSoundBrokeOff) {
  for (const auto& [speed, monitoring] :
       {std::pair(1.0F, false), {-1.0F, false}, {2.0F, false}, {1.0F, true}}) {
    SCOPED_TRACE(testing::Message() << "speed " << speed << ", monitoring " << monitoring);
    mStream->SetInputMonitoring(monitoring);
    Start(3000, speed);
    const float lastHeard = Render(512).back();
    mStream->QueueCommand(AsFromTheMainThread([stream = mStream.get()] { stream->Pause(); }));
    EXPECT_THAT(Render(512), IsEmpty());

    mStream->SetPosition(mStream->GetCurrentRenderPosition());
    mStream->Unpause();
    EXPECT_EQ(Render(2).front(), lastHeard + speed);
    mStream->StopSynchronous();
  }
}

// Supplies its own samples, as a stream that monitors an input of the host's may.
class ConstantStream : public orvplayer::AudioPlaybackStream {
 public:
  explicit ConstantStream(const boost::shared_ptr<PositionRenderer>& renderer)
      : AudioPlaybackStream(kRate, 1,
                            {new orvplayer::ConduitAudioPrefetchSource(
                                renderer, renderer->GetOptions(), {AudioRig::kDuration, kRate})},
                            AudioRig::kDuration, 1, true) {}

 protected:
  bool GetAudioDataImpl(long /*queue*/, long long /*start*/, long long count,
                        float*** out) override {
    if (count > std::ssize(mSamples)) return false;
    std::fill_n(mSamples.begin(), count, 0.25F);
    if (out) *out = &mChannel;
    return true;
  }

 private:
  std::array<float, 512> mSamples{};
  float* mChannel = mSamples.data();
};

// Jumps, as another thread may, while the device renders a block.
class JumpingStream : public orvplayer::AudioPlaybackStream {
 public:
  explicit JumpingStream(const boost::shared_ptr<PositionRenderer>& renderer)
      : AudioPlaybackStream(kRate, 4096,
                            {new orvplayer::ConduitAudioPrefetchSource(
                                renderer, renderer->GetOptions(), {AudioRig::kDuration, kRate})},
                            AudioRig::kDuration, 1, true) {}

  bool GetAudioData(long queue, long long start, long long count, float*** out) override {
    if (const long long to = std::exchange(mJumpTo, -1); to >= 0) SetCurrentRenderPosition(to);
    return AudioPlaybackStream::GetAudioData(queue, start, count, out);
  }

  long long mJumpTo = -1;
};

TEST_F(AudioRenderTest, AJumpDuringABlockIsTakenForOneAtTheNext) {
  const boost::intrusive_ptr stream(new JumpingStream(mRenderer));
  stream->SetEndTime(AudioRig::kDuration);
  stream->SetPosition(1000);
  stream->StartPending();
  stream->PreRollMedia();
  RunPreRoll(*stream);
  stream->Start();
  float** channels = nullptr;
  RenderOnDevice(*stream, 512, &channels);
  EXPECT_FALSE(stream->TakeJump());
  stream->mJumpTo = 5000;
  RenderOnDevice(*stream, 512, &channels);
  EXPECT_FALSE(stream->TakeJump());
  RenderOnDevice(*stream, 512, &channels);
  EXPECT_TRUE(stream->TakeJump());
  EXPECT_EQ(channels[0][0], SampleAt(5000));
}

TEST_F(AudioRenderTest, MonitoringAloneIsReadThroughTheImplementation) {
  const boost::intrusive_ptr stream(new ConstantStream(mRenderer));
  stream->SetInputMonitoring(true);
  float** channels = nullptr;
  ASSERT_EQ(RenderOnDevice(*stream, 2, &channels), 2);
  EXPECT_THAT(std::vector(channels[0], channels[0] + 2), ElementsAre(0.25F, 0.25F));
}

TEST_F(AudioRenderTest, AMissTakesItsTimeAndPlayResumesWithoutTheMainThread) {
  const ScopedMainThread mainThread;
  Start(0);
  mRenderer->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  mStream->SetCurrentRenderPosition(20 * kFrame);
  EXPECT_THAT(Render(512), IsEmpty());
  RunRefillPass(*mStream);
  EXPECT_THAT(Render(512), IsEmpty());
  std::thread([&] { mRenderer->AnswerAll(); }).join();
  RunRefillPass(*mStream);
  EXPECT_THAT(Render(1), ElementsAre(SampleAt(20 * kFrame + 1024)));
}

TEST_F(AudioRenderTest, RecordingRunsPastTheEndInSilenceAndFeedsTheInput) {
  const boost::intrusive_ptr file(new MemoryAudioFile);
  mStream->SetAudioInputSource(new orvplayer::AudioInputSource(mStream->GetAudioFormat(), file));
  mStream->SetEndTime(100);
  Start(0);
  float** channels = nullptr;
  RenderOnDevice(*mStream, 8, &channels);
  EXPECT_FALSE(mStream->PutAudioData(0, 8, channels));
  mStream->Record();
  RenderOnDevice(*mStream, 512, &channels);
  channels[0][0] = 1;
  EXPECT_TRUE(mStream->PutAudioData(0, 512, channels));
  EXPECT_THAT(Render(512), testing::AllOf(SizeIs(512), Each(0)));
  mStream->StopSynchronous();
  EXPECT_EQ(file->GetSampleCount(), 512);
}

TEST_F(AudioRenderTest, CommandsRunOnTheDeviceThreadAndLeaveTheirSignalsToAnother) {
  int signals = 0;
  mStream->GetStreamEndTimeChangedSignal().connect([&](auto) { ++signals; });
  mStream->SetPlayListData(MakePlayList({{0, 10}, {500, 600}}, false));
  Start(0);
  mStream->ClearPlayListRegions();
  mStream->QueueCommand([stream = mStream] { stream->SetEndTime(100); });
  EXPECT_TRUE(mStream->HasPlayListRegions());
  EXPECT_EQ(Render(512).back(), SampleAt(99));
  EXPECT_EQ(signals, 0);
  mStream->DispatchCommandQueue();
  EXPECT_EQ(signals, 1);

  // Also when a command after it throws.
  mStream->QueueCommand([stream = mStream] { stream->SetEndTime(1000); });
  Render(512);
  mStream->QueueCommand({});
  EXPECT_THROW(mStream->DispatchCommandQueue(), boost::bad_function_call);
  EXPECT_EQ(signals, 2);
}

// The device thread may take a turn up while the worker loop restarts the queue, or after the loop
// has ended: it waits for no lock there either.
TEST_F(AudioRenderTest, ATurnTakenUpWhileTheQueueIsStoppedWaitsForNothing) {
  Start(20'000);
  Render(512);
  FirstQueue(*mStream).GetQueue()->Stop();
  mStream->QueueCommand([stream = mStream.get()] { stream->SetSpeed(-1); });
  Render(512);
  EXPECT_EQ(mStream->GetSpeed(), -1);
}

TEST_F(AudioRenderTest, ALoopIsBackAfterARestartWithoutLooping) {
  SetRange(*mStream, {10 * kFrame, 16 * kFrame + 4, false});
  Start(16 * kFrame);
  mStream->ResetPrefetch(0);
  RunRefillPass(*mStream);
  mStream->SetLooping(true);
  Pull(2);
  EXPECT_EQ(Render(3).at(2), SampleAt(10 * kFrame));
}

}  // namespace
}  // namespace orvtest
