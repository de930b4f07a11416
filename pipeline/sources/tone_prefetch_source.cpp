/*
 * Makes a sine tone as audio frames, with the same samples in every channel. Start sets a sample
 * counter from the frame number, and GetNextFrame fills one free frame after another, each going
 * on from where the counter stands. Sample memory comes from MemoryRecycler for each frame and
 * goes back in RecycleBuffer, which the destructor also runs over every frame.
 */
#include <orvplayer/pipeline/sources/tone_prefetch_source.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include <orvplayer/pipeline/frames/memory_recycler.h>

#include "pipeline/sources/require.h"

namespace orvplayer {
namespace {

constexpr float kRadiansPerCycle = 6.2831855F;

}  // namespace

TonePrefetchSource::TonePrefetchSource(float frequency, float sampleRate, long long duration,
                                       const orvmediatypes::AudioChannelLayout& layout)
    : mFrequency(frequency),
      mSampleRate(sampleRate),
      mPhaseIncrement(kRadiansPerCycle * mFrequency / mSampleRate) {
  Require(!layout.empty(), "A tone needs at least one channel");
  // Comparisons with NaN are false, so a NaN rate is refused too. The upper bound keeps the
  // conversion to int below in range.
  Require(sampleRate > 0 && sampleRate < static_cast<float>(std::numeric_limits<int>::max()),
          "A tone needs a positive sample rate");
  mChannelLayout = layout;
  mSamplesPerFrame = kSamplesPerAudioFrame;
  mFramesPerEntry = kSamplesPerAudioFrame;
  mDuration = duration;
  SetRingSize(GetNumPrefetchBuffersForSampleRate(static_cast<int>(sampleRate)));
  mToneFrames = std::vector<AudioFrame>(static_cast<std::size_t>(mNumBuffers));
}

TonePrefetchSource::~TonePrefetchSource() {
  for (AudioFrame& frame : mToneFrames) TonePrefetchSource::RecycleBuffer(&frame);
}

void TonePrefetchSource::Start(long long frame, long long step) {
  PrefetchSource::Start(frame, step);
  mSampleCounter = static_cast<std::uint32_t>(frame) * static_cast<std::uint32_t>(mSamplesPerFrame);
}

long long TonePrefetchSource::GetNextFrame(AudioFrame** out) {
  const long long number = mNextFrame;
  // A negative frame number, or no free frame, ends the call with kNone and leaves the caller's
  // pointer alone.
  AudioFrame* const frame = number >= 0 ? TakeFreeFrame(mToneFrames.data()) : nullptr;
  if (!frame) return kNone;

  frame->mBuffers = MemoryRecycler::GetMultiChannelAudioBuffer(
      static_cast<long>(mChannelLayout.size()), kSamplesPerAudioFrame, mBlockBytes);
  Generate(frame->mBuffers);
  frame->SetRendered();
  UpdateFramePosition();
  *out = frame;
  return number;
}

void TonePrefetchSource::Generate(float** channels) {
  for (float& sample : std::span(channels[0], kSamplesPerAudioFrame)) {
    // Past 2147483647 the counter reads as negative, from -2147483648 upwards.
    const auto index = static_cast<std::int32_t>(mSampleCounter++);
    sample = std::sin(static_cast<float>(index) * mPhaseIncrement);
  }
  for (std::size_t channel = 1; channel < mChannelLayout.size(); ++channel) {
    std::copy_n(channels[0], kSamplesPerAudioFrame, channels[channel]);
  }
}

void TonePrefetchSource::RecycleBuffer(AudioFrame* frame) {
  frame->mState = 0;
  // Swapping in null means that a frame recycled twice gives its block back once. The frame is
  // released last, when it no longer points to that memory.
  if (float** const block = std::exchange(frame->mBuffers, nullptr)) {
    MemoryRecycler::RecycleMultiChannelAudioBuffer(block, static_cast<long>(mChannelLayout.size()),
                                                   mBlockBytes);
  }
  ReleaseFrame(mToneFrames.data(), frame);
}

}  // namespace orvplayer
