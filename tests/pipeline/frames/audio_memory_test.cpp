/*
 * Checks the memory behind audio: buffers that own their channels, and the recycler that lends out
 * raw blocks and whole frames. Frames go round from GetAudioFrame to RecycleAudioFrame and back,
 * so a reused one must look new whatever its last user did to it. The recycler is shared by all
 * callers, which is why a test that depends on its contents empties it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>

#include <orvplayer/pipeline/frames/memory_recycler.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>

namespace orvplayer {
namespace {

TEST(ScopedAudioBufferTest, HasATableOnlyWhenItHasFrames) {
  const ScopedAudioBuffer noFrames(0, 2);
  EXPECT_EQ(noFrames.GetBuffers(), nullptr);
  EXPECT_EQ(noFrames.GetNumChannels(), 2u);
  // Frames without channels still get a table, while channels without frames do not.
  EXPECT_NE(ScopedAudioBuffer(1024, 0).GetBuffers(), nullptr);
}

TEST(ScopedAudioBufferTest, CopiesAreDeepAndAlignedAndResetClears) {
  ScopedAudioBuffer original(7, 3);
  original.GetBuffers()[2][6] = 5;
  const ScopedAudioBuffer constructed(original);
  // Starts with another size, so that the assignment has to take over the source's.
  ScopedAudioBuffer assigned(1, 1);
  assigned = original;

  // Changing the original now would show in a copy that shared its memory.
  original.GetBuffers()[2][6] = 6;
  // The same size again, which must still clear the samples.
  original.Reset(7, 3);
  EXPECT_EQ(original.GetBuffers()[2][6], 0);
  for (const ScopedAudioBuffer* copy : {&constructed, &std::as_const(assigned)}) {
    ASSERT_EQ(copy->GetNumChannels(), 3u);
    EXPECT_EQ(copy->GetNumFrames(), 7u);
    EXPECT_EQ(copy->GetBuffers()[2][6], 5);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copy->GetBuffers()[channel]) % 64, 0u);
  }
}

TEST(MemoryRecyclerTest, AnAudioBlockHoldsItsTableAndThenItsChannels) {
  unsigned long long bytes = 0;
  float** block = MemoryRecycler::GetMultiChannelAudioBuffer(2, 32768, bytes);
  // Two channels of 32768 four-byte samples and two eight-byte pointers: 262,160 bytes. The first
  // channel therefore starts 16 bytes in.
  EXPECT_GE(bytes, (32768u + 2) * 2 * 4);
  EXPECT_EQ(reinterpret_cast<char*>(block[0]) - reinterpret_cast<char*>(block), 16);
  EXPECT_EQ(block[1] - block[0], 32768);
  block[1][32767] = 1;
  MemoryRecycler::RecycleMultiChannelAudioBuffer(block, 2, bytes);
}

TEST(MemoryRecyclerTest, ASizeThatWrapsRoundThrowsInsteadOfGivingASmallBlock) {
  unsigned long long bytes = 0;
  EXPECT_THROW(MemoryRecycler::GetMultiChannelAudioBuffer(2, ~0ull, bytes), std::bad_alloc);
  // 4 channels of 2^60 samples of 4 bytes make 2^64 bytes, which wraps round to 0.
  EXPECT_THROW(MemoryRecycler::GetMultiChannelAudioBuffer(4, 1ull << 60, bytes), std::bad_alloc);
  EXPECT_THROW(MemoryRecycler::GetAudioFrame(-1, 16), std::bad_alloc);
}

TEST(MemoryRecyclerTest, FramesComeBackOldestFirstWithNoTraceOfTheirRequest) {
  // Empties the recycler, so that no older frame comes back before these two.
  MemoryRecycler::PurgeBytes(0);
  AudioFrame* first = MemoryRecycler::GetAudioFrame(2, 16);
  AudioFrame* second = MemoryRecycler::GetAudioFrame(2, 16);
  first->mRequestId = orvcore::utility::Guid::CreateUnique();
  first->mPosition = 3;
  first->SetRendered();
  first->Cancel();
  EXPECT_TRUE(first->IsCancelled() && !first->IsRendered());
  // Cancelling cleared the rendered mark, so it is set again: the frame goes back with both marks
  // on it.
  first->SetRendered();
  MemoryRecycler::RecycleAudioFrame(first);
  MemoryRecycler::RecycleAudioFrame(second);
  // The two frames hold 128 bytes of samples each, well below this limit, so they stay.
  MemoryRecycler::PurgeBytes(4096);

  // More channels and samples than the frame had before. The write to its last sample below needs
  // that room.
  AudioFrame* reused = MemoryRecycler::GetAudioFrame(6, 32);
  EXPECT_EQ(reused, first);
  EXPECT_FALSE(reused->IsRendered() || reused->IsCancelled());
  EXPECT_TRUE(reused->mRequestId.IsEmpty());
  EXPECT_EQ(reused->mPosition, -1);
  EXPECT_EQ(reused->mNumChannels, 6);
  reused->mBuffers[5][31] = 1;
  MemoryRecycler::RecycleAudioFrame(reused);
}

TEST(MemoryRecyclerTest, ThreadsMayTakeRecycleAndPurgeAtOnce) {
  const auto churn = [] {
    for (int turn = 0; turn < 500; ++turn) {
      AudioFrame* frame = MemoryRecycler::GetAudioFrame(1, 16);
      // A frame still carrying another turn's position, or held by both threads at once, could
      // show something other than -1.
      EXPECT_EQ(std::exchange(frame->mPosition, turn), -1);
      MemoryRecycler::RecycleAudioFrame(frame);
      if (turn % 50 == 0) MemoryRecycler::PurgeBytes(0);
    }
  };
  const std::jthread other(churn);
  churn();
}

}  // namespace
}  // namespace orvplayer
