// What the I/O callback makes of the blocks that a stream gives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/player_rig.h"

namespace orvtest {
namespace {

using orvplayer::AudioDeviceRenderer;
using testing::Each;
using testing::FloatEq;
using testing::Pointwise;
using Samples = std::vector<float>;

// Play pulls one block of this length at a time, and FadedOut fills up to it, so both must agree
// with the block size of the rig's device.
constexpr long kBlock = 512;

Samples Media(long long position, long count, long channel = 0) {
  Samples samples;
  for (long index = 0; index < count; ++index)
    samples.push_back(SampleAt(position + index, channel));
  return samples;
}

// Fills a block up with a fade from `held`, or from its own last sample.
Samples FadedOut(Samples block, float held = 0) {
  // `held` counts only for an empty block. A block with samples of its own fades from the last of
  // them.
  if (!block.empty()) held = block.back();
  const auto missing = static_cast<float>(kBlock - std::ssize(block));
  // The first filled sample repeats the held one and the last is still above silence: with 500
  // samples in the block, 12 are missing and the factors run 12/12, 11/12 and so on down to 1/12.
  // A full block never enters the loop, so nothing is divided by zero.
  for (float left = missing; left > 0; --left) block.push_back(left * held / missing);
  return block;
}

// The ramp covers 128 samples, or the whole block if that is shorter. The first sample is exactly
// `held`, sample 64 of 128 is halfway, and sample 128 onwards is the media unchanged. An empty
// block comes back empty.
Samples RampedIn(Samples block, float held) {
  const std::size_t length = std::min<std::size_t>(block.size(), 128);
  for (std::size_t index = 0; index < length; ++index) {
    const float share = static_cast<float>(index) / static_cast<float>(length);
    block[index] = held + (block[index] - held) * share;
  }
  return block;
}

// A mono stream that has as many samples as the test says.
class ShortStream : public orvplayer::AudioPlaybackStream {
 public:
  ShortStream() : AudioPlaybackStream(48000, kBlock, {}, 48000, 1, true) {}

  // Ignores the requested count and reports the length of mNext, which is how a test makes a block
  // fall short.
  long long Render(long long /*count*/, float*** out) override {
    mChannel = mNext.data();
    if (out) *out = &mChannel;
    return std::ssize(mNext);
  }

  Samples mNext;

 private:
  // Render hands out the address of this pointer, so it has to outlive the call and cannot be a
  // local.
  float* mChannel = nullptr;
};

class IOCallback : public testing::Test {
 protected:
  // mRig is declared before mStream, so it is already built when the stream is registered and
  // activated in place of the stream of the rig's player. No test here starts a player: the device
  // always runs, so it can be pulled at once.
  IOCallback() {
    AudioDeviceRenderer::Instance().RegisterPlaybackStream(mStream);
    mStream->Activate();
  }

  // Gives the stream one block and pulls one block from the device. Both outputs must be alike, as
  // the stream is mono, so the first stands for both.
  Samples Play(Samples rendered) {
    mStream->mNext = std::move(rendered);
    const ScriptedDevice::Block block = mRig.mDevice.Pull();
    EXPECT_TRUE(std::ranges::equal(block[0], block[1]));
    return {block[0].begin(), block[0].end()};
  }

  PlayerRig mRig{{.mDevice = {.mAlwaysRunning = true}}};
  const boost::intrusive_ptr<ShortStream> mStream = new ShortStream;
};

TEST_F(IOCallback, AShortBlockFadesOutAndTheNextRampsInFromThere) {
  Samples last = Play(Media(1000, 500));
  EXPECT_THAT(last, Pointwise(FloatEq(), FadedOut(Media(1000, 500))));
  // 500 samples leave 12 to fill, so the block ends on a twelfth of its last media sample, which
  // is 1500 at position 1499.
  EXPECT_FLOAT_EQ(last.back(), 1500.0F / 12);

  // The counts lie around the 128-sample ramp. The order matters: each block ramps in from where
  // the one before ended, and the full block comes after the empty one, so it must ramp in from
  // the end of a fade over a whole block.
  for (const long count : {1L, 100L, 128L, 129L, 0L, kBlock}) {
    SCOPED_TRACE(count);
    const float held = last.back();
    const Samples media = Media(5000, count);
    last = Play(media);
    // A count of 1 leaves just the held sample, since the ramp starts there. An empty block has
    // nothing to ramp and fades from the block before.
    EXPECT_THAT(last,
                Pointwise(FloatEq(), FadedOut(count > 0 ? RampedIn(media, held) : media, held)));
  }
  // The block before was complete, so this one passes through without a ramp and is compared
  // exactly.
  EXPECT_EQ(Play(Media(9000, kBlock)), Media(9000, kBlock));
}

TEST_F(IOCallback, WritesNothingForAStreamThatWritesToTheDeviceItself) {
  AudioDeviceRenderer::Instance().SetAudioStreamWritesDirectlyToDeviceStreams(true);
  EXPECT_THAT(Play(Media(0, kBlock)), Each(0.0F));
}

TEST(Shortfall, LateAudioFadesOutAndRampsBackInAtThePositionThatIsDue) {
  PlayerRig rig;
  rig.Start();
  // The blocks that were rendered ahead still play, so the block in which the shortfall begins is
  // not fixed. The loop below therefore works out from the sound itself which blocks are missing.
  rig.mAudio->SetBehaviour({.mAnswer = RenderBehaviour::kHeld});
  Heard heard = rig.Play(400);
  rig.mAudio->SetBehaviour({});
  const Heard after = rig.Play(100);

  for (const long channel : {0, 1}) {
    Samples& all = heard.mChannels.at(channel);
    all.insert(all.end(), after.mChannels[channel].begin(), after.mChannels[channel].end());
    bool missing = false;
    int shortfalls = 0;
    // The index into the sound is also the media position: play starts at 0, and a missing block
    // uses up its media time all the same.
    for (long position = 0; position < std::ssize(all); position += kBlock) {
      const Samples block(all.begin() + position, all.begin() + position + kBlock);
      const float held = position > 0 ? all[position - 1] : 0;
      Samples expected = Media(position, kBlock, channel);
      // The last sample is enough to tell a missing block, because a ramp is over after 128
      // samples and a complete block ends on the media's own value.
      const bool wasMissing = std::exchange(missing, block.back() != expected.back());
      if (missing || wasMissing) expected = missing ? FadedOut({}, held) : RampedIn(expected, held);
      // Counts a run of missing blocks once, at its first block.
      shortfalls += missing && !wasMissing;
      ASSERT_THAT(block, Pointwise(FloatEq(), expected)) << position;
    }
    EXPECT_GE(shortfalls, 1);
    EXPECT_FALSE(missing);
  }
}

TEST(Shortfall, ARunDoesNotFadeFromTheLastSampleOfTheRunBefore) {
  PlayerRig rig;
  rig.Start();
  rig.Play(4);
  rig->StopSynchronous(true, true);
  rig->SetSpeed(-1);
  rig.Start();
  // A sample held over from the first run would show here as a fade.
  EXPECT_THAT(rig.Play(1).mChannels.at(0), Each(0.0F));
}

TEST(PositionChange, FlushesADeviceThatConvertsTheRateBehindALongBuffer) {
  struct Case {
    long mLatency;
    long mStreamRate;
    bool mRecording;
    int mFlushes;
  };
  // The first case flushes, and each of the others changes one thing about it: the latency is a
  // sample shorter (2646 samples at 44100 are exactly 60 ms), the stream has the device's rate, or
  // the stream records.
  for (const Case& c : {Case{2646, 48000, false, 1}, Case{2645, 48000, false, 0},
                        Case{2646, 44100, false, 0}, Case{2646, 48000, true, 0}}) {
    PlayerRig rig({.mDevice = {.mSampleRate = 44100,
                               .mFixedSampleRate = true,
                               .mOutputLatency = c.mLatency,
                               .mAlwaysRunning = true},
                   .mSampleRate = c.mStreamRate});
    if (c.mRecording) rig.GetAudioStream().Record();
    rig.GetAudioStream().SetRenderPositionChangePending(true);
    rig.mDevice.Pull();
    // A second block shows that one pending change flushes no more than once.
    rig.mDevice.Pull();
    EXPECT_EQ(rig.mDevice.GetCounters().mFlushes, c.mFlushes) << c.mLatency << ' ' << c.mStreamRate;
  }
}

TEST(Tail, PlaysOnlyWhenTheSoundHasRunOutBeforeTheStop) {
  // At this latency a pause stops the device too.
  PlayerRig rig({.mDevice = {.mOutputLatency = 6000}, .mSeconds = 1});
  rig->SetStopAtEndTime(true);
  // `tails` is both the number of the round and the count of tails played before it, as each round
  // adds one.
  for (const int tails : {0, 1}) {
    rig.Start();
    rig.Play(20);
    rig->StopSynchronous(true, true);
    rig.Start();
    rig.Play(20);
    rig->Pause();
    // Neither the stop nor the pause above came after the end of the sound, so the count has not
    // moved.
    EXPECT_EQ(rig.mDevice.GetCounters().mTailsPlayed, tails);

    rig->Unpause();
    // 200 blocks of 512 samples are more than two seconds at 48000, enough to run past the one
    // second of media.
    rig.Play(200);
    ASSERT_TRUE(ServeUntil([&] { return !rig.mDevice.IsRunning(); }));
    EXPECT_EQ(rig.mDevice.GetCounters().mTailsPlayed, tails + 1);
  }
}

}  // namespace
}  // namespace orvtest
