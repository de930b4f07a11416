// The part of AudioPlaybackStream that runs on the device thread.
#include <orvplayer/pipeline/streams/audio_playback_stream.h>

#include <algorithm>
#include <span>

#include <orvplayer/pipeline/dsp/vector_primitives.h>

#include "pipeline/streams/audio_blocks.h"

namespace orvplayer {
namespace {

// How long a scrub window may wait for its audio, as a fraction of a second.
constexpr long long kScrubWaitsPerSecond = 4;

void RampGain(std::span<float> samples, float from, float to) {
  const float step = (to - from) / static_cast<float>(samples.size());
  float gain = from;
  for (float& sample : samples) {
    sample *= gain;
    gain += step;
  }
}

// Fades from silence at `first`, over `length` samples.
template <class Iterator>
void FadeFrom(Iterator first, long long length) {
  for (long long index = 0; index < length; ++index) {
    first[index] *= static_cast<float>(index) / static_cast<float>(length);
  }
}

}  // namespace

long long AudioPlaybackStream::Render(long long count, float*** out) {
  const std::uint32_t state = mState;
  long long rendered = count;
  if (state & kScrubbing) {
    rendered = RenderScrub(LimitTime(count), out);
  } else if (state & (kPlaying | kInputMonitoring)) {
    DispatchOnDeviceThread();
    // The clock moves on with every block, whatever comes of it.
    if ((state & (kPlaying | kPaused)) == kPlaying) {
      mSamplesPlayed.store(mSamplesPlayed.load(std::memory_order_relaxed) + LimitTime(count),
                           std::memory_order_relaxed);
    }
    rendered = RenderPlayback(LimitTime(count), state, out);
  }
  mLastRenderPosition.store(mRenderPosition, std::memory_order_relaxed);
  return rendered;
}

// Playback

long long AudioPlaybackStream::RenderPlayback(long long count, std::uint32_t state, float*** out) {
  const TriedLock lock(mRenderLock);
  if (!lock) return 0;
  // A pause that lands after the block's look at the transport, as a command of the device thread
  // does every time, holds this block already: it plays nothing, so it must not move the render
  // position on, where play resumes.
  const bool rolling = (state & (kPlaying | kPaused)) == kPlaying && !IsPaused();
  const std::optional<std::pair<long long, bool>> playedTo = std::exchange(mPlayedTo, {});
  if (count <= 0 || !(rolling || (state & kInputMonitoring))) return 0;

  const long long position = mRenderPosition;
  const float speed = GetSpeed();
  // A fraction carried the other way belongs to play before a turn, which begins on a whole sample.
  if (rolling && (mAdvanceCarry.GetFraction() < 0) != (speed < 0)) mAdvanceCarry = FractionCarry();
  // In a play list the position does not wrap by the range, so neither may the block.
  const PlayRange range{LimitTime(mLoopBackTime), LimitTime(mEndTime),
                        IsLooping() && !RendersPlayList()};
  BlockSpan block{LimitTime(position), count};
  if (rolling && speed < 0) {
    block = ChooseReverseBlock(block.mStart, mAdvanceCarry.GetFraction(), count, speed, range);
    if (block.mCount == 0) MoveRenderPosition(position, range.mLoopBack, speed, range);
  } else if (rolling) {
    block.mCount = LimitToEnd(block.mStart, count, speed);
    // Play can come within less than a sample of the end, or within less than a step of fast
    // play: that is the end.
    const long long end = LimitTime(mEndTime);
    if (block.mCount == 0 && !RendersPlayList() && position < end) {
      MoveRenderPosition(position, end, speed, range);
    }
  }
  if (block.mCount <= 0) return 0;

  mBlockSpeed = speed;
  mBlockRange = {range.mLoopBack, range.mEnd};
  mBlockCarried = mAdvanceCarry.GetFraction();
  const bool complete = GetAudioData(0, block.mStart, block.mCount, out);
  // A block that began paused or stopped does not advance. Where play has rolled since, it may
  // have read the media, which the next block plays: it counts as missing.
  if (!rolling) return complete && !(IsPlaying() && !IsPaused()) ? block.mCount : 0;
  mJumped = std::exchange(mJumpPending, false) ||
            (playedTo && *playedTo != std::pair{position, speed < 0});
  // A block that is missing takes its time all the same, so that the stream keeps to the clock.
  // Where another thread has moved the render position meanwhile, the next block jumps from here.
  mPlayedTo = {AdvanceRenderPosition(position, block.mCount, speed), speed < 0};
  return complete ? block.mCount : 0;
}

// How many of `count` samples forward play takes from `position`. Recording runs on past the end.
long long AudioPlaybackStream::LimitToEnd(long long position, long long count, float speed) const {
  if (IsRecording()) return count;
  long long end = LimitTime(mEndTime);
  if (RendersPlayList()) {
    if (mRenderPlayListEnded) return 0;
    const long long regionEnd = LimitTime(AtomicLoad(&mRenderRegion->mEnd));
    if (PlayListGoesOn() && regionEnd <= end) return count;
    // The list ends with this region, whatever the region names to follow it.
    if (!PlayListGoesOn()) end = std::min(end, regionEnd);
  }
  const double room = static_cast<double>(end - position) - mAdvanceCarry.GetFraction();
  return IsLooping() ? count : FitOutputToInput(room, count, speed);
}

// Whether another pass or region follows the one being rendered.
bool AudioPlaybackStream::PlayListGoesOn() const {
  const PlayListData& list = mRenderPlayListData;
  return list.mRegions[mRenderRegionIndex].HasPassesLeft() ||
         list.GetNextIndex(mRenderRegionIndex, IsLooping()) < list.mRegions.size();
}

long long AudioPlaybackStream::AdvanceRenderPosition(long long from, long long count, float speed) {
  const long long advance = mAdvanceCarry.TakeWhole(static_cast<double>(count) * speed);
  const PlayRange range{mBlockRange.mLoopBackTime, mBlockRange.mEndTime,
                        IsLooping() && !RendersPlayList()};
  long long to = 0;
  if (RendersPlayList()) {
    const bool goesOn = PlayListGoesOn();
    bool crossed = false;
    to = WrapPlayListPosition(from, advance, IsLooping(), mLoopBackTime, mEndTime, speed,
                              mRenderPlayListData, mRenderRegionIndex, mRenderRegionIndex, crossed);
    if (crossed && goesOn) PublishRenderRegion();
    mRenderPlayListEnded = crossed && !goesOn;
  } else {
    to = WrapPosition(from, advance, range.mLooping, range.mLoopBack, range.mEnd, speed);
  }
  // A loop shorter than the advance may bring the position back to or past where it was.
  const bool wrapped = range.mLooping && to != from + advance;
  MoveRenderPosition(from, to, speed, range, wrapped);
  return to;
}

// Moves the render position on from where this block began. When another thread has set it
// meanwhile, for a jump, the block leaves it where that thread put it. Outside a play list, whose
// regions have edges of their own, a move round a seam or onto the end of `range` counts. A take
// runs on past the end.
void AudioPlaybackStream::MoveRenderPosition(long long from, long long to, float speed,
                                             const PlayRange& range, bool wrapped) {
  const long long before = from;
  if (!mRenderPosition.compare_exchange_strong(from, to) || RendersPlayList()) return;
  const auto count = [](std::atomic<unsigned>& edges) {
    edges.store(edges.load(std::memory_order_relaxed) + 1);
  };
  const bool forward = speed > 0;
  const bool halts = !range.mLooping && !IsRecording() && to != before;
  // The stream may take a change of the range up on another thread while this block renders: it
  // judged the change before this edge, which belongs to the range that the block kept. Read after
  // the count, so that either that thread finds the edge counted or this one finds the time moved.
  const auto endMoved = [&] { return LimitTime(mEndTime) != range.mEnd; };
  const auto loopBackMoved = [&] { return LimitTime(mLoopBackTime) != range.mLoopBack; };
  if (wrapped) {
    count(mWraps);
    if (endMoved() || loopBackMoved()) mJudgementWentStale = true;
  } else if (halts && to == (forward ? range.mEnd : range.mLoopBack)) {
    count(forward ? mHaltsAtEnd : mHaltsAtLoopBack);
    if (forward ? endMoved() : loopBackMoved()) mJudgementWentStale = true;
  }
}

void AudioPlaybackStream::PublishRenderRegion() {
  const auto index = static_cast<long long>(mRenderRegionIndex);
  StoreLiveRegion(*mRenderRegion, mRenderPlayListData.GetRegion(index));
}

// Scrubbing

long long AudioPlaybackStream::RenderScrub(long long count, float*** out) {
  const TriedLock lock(mRenderLock);
  if (!lock) return 0;
  mPlayedTo.reset();
  if (count <= 0 || !IsScrubbing()) return 0;
  const auto request = TakeActiveScrubRequest(count);
  ReportScrubPosition(request ? std::max(request->mPosition, 0LL) : GetPosition(), count);
  return request ? RenderScrubWindow(*request, count, out) : 0;
}

auto AudioPlaybackStream::TakeActiveScrubRequest(long long count) -> std::optional<ScrubRequest> {
  ScrubRequest request = LoadCurrentScrubRequest();
  if (!request.mFinished && !IsUsedUp(request)) return request;
  if (!std::exchange(request.mFinished, true)) StoreCurrentScrubRequest(request);
  while (ReadScrubRequest(request)) {
    if (!OpenScrubWindow(request, count)) continue;
    mScrubSamplesAwaited = 0;
    StoreCurrentScrubRequest(request);
    return request;
  }
  return std::nullopt;
}

long long AudioPlaybackStream::RenderScrubWindow(ScrubRequest request, long long count,
                                                 float*** out) {
  const BlockSpan block = TakeScrubBlock(request, count);
  mBlockSpeed = GetSpeed();
  mBlockRange = {LimitTime(mLoopBackTime), LimitTime(mEndTime)};
  mBlockCarried = 0.0;
  const bool complete = block.mCount > 0 && GetAudioData(0, block.mStart, block.mCount, out);
  if (!complete && block.mCount > 0 && MayWaitForScrubAudio(count)) return 0;
  StoreCurrentScrubRequest(request);
  mRenderPosition = request.mPosition;
  return complete ? block.mCount : 0;
}

// A window is over in a few blocks, sooner than a queue can restart. Scrubbing has no clock to keep
// to, so the window waits for its audio, unless a newer one is waiting behind it.
bool AudioPlaybackStream::MayWaitForScrubAudio(long long count) {
  mScrubSamplesAwaited += count;
  return mScrubRequestQueue.GetCount() == 0 &&
         mScrubSamplesAwaited <= GetTimeScale() / kScrubWaitsPerSecond;
}

// The scrub position trails the rendered blocks by the output latency: it is the one being heard.
void AudioPlaybackStream::ReportScrubPosition(long long position, long long count) {
  mRenderPositions.Push(position);
  mSamplesRendered = LimitTime(mSamplesRendered + count);
  if (long long heard = 0; mSamplesRendered >= GetOutputLatency() && mRenderPositions.Pop(heard)) {
    mScrubPosition = heard;
  }
}

void AudioPlaybackStream::GetFadeInOutScrubRequest(long long start, long long count, bool& fadeIn,
                                                   bool& fadeOut, float& speed) {
  const ScrubRequest window = LoadCurrentScrubRequest();
  if (!IsScrubbing() || window.mFinished) return;
  speed = window.mSpeed;
  const bool reachesEnd = start + count >= window.mEnd;
  if (window.mEnd - window.mStart <= count) {
    fadeIn = true;
    fadeOut = true;
  } else if ((speed > 0 && start == window.mStart) || (speed < 0 && reachesEnd)) {
    fadeIn = true;
  } else if ((speed > 0 && reachesEnd) || (speed < 0 && start <= window.mStart)) {
    fadeOut = true;
  }
}

// Reading

bool AudioPlaybackStream::GetAudioData(long queue, long long start, long long count, float*** out) {
  if (count <= 0) return false;
  if (out) {
    if (const auto result = SubstituteSilence(count, out)) return *result;
  }
  if (!GetAudioDataImpl(queue, start, count, out)) return false;
  if (out) {
    ApplyGain(*out, count);
    if (mHandleReverseAndAutoFades) ApplyDirectionAndFades(*out, start, count);
  }
  return true;
}

// Hands out silence when the media must not be heard, and tells whether that counts as a block.
std::optional<bool> AudioPlaybackStream::SubstituteSilence(long long count, float*** out) {
  const bool resetting = !TriedLock(mStreamMutex);
  const bool held = resetting || (IsPaused() && !IsScrubbing());
  const bool muted = !IsInputMonitoring() && IsRecording() && mMuteWhileRecording;
  if (!held && !muted) return std::nullopt;
  return HandOutSilence(count, out) && !held;
}

bool AudioPlaybackStream::HandOutSilence(long long count, float*** out) {
  if (!mSilenceBuffer || count > kSamplesPerAudioFrame) return false;
  // The caller may have written to the last silence.
  *out = mSilenceBuffer->GetBuffers();
  for (float* channel : std::span(*out, mSilenceBuffer->GetNumChannels())) {
    ZeroSamples(channel, static_cast<int>(count));
  }
  return true;
}

bool AudioPlaybackStream::GetAudioDataImpl(long queue, long long start, long long count,
                                           float*** out) {
  // Monitoring alone does not advance, so reading the media would repeat one block for ever.
  if (IsInputMonitoring() && !IsPlaying() && !IsScrubbing()) {
    return !out || HandOutSilence(count, out);
  }
  AudioStreamPrefetchQueue* const samples = GetAudioQueue(queue);
  if (!samples || samples->GetNumChannels() < GetNumChannels()) return false;
  if (samples->GetPrefetchBehind() != 0) return false;
  if (samples->GetAudioData(start, mBlockCarried, count, mBlockSpeed, mBlockRange, out)) {
    return true;
  }

  // A restart for a frame that has failed would only throw away the good ones after it.
  if (mResetPrefetchOnDataMiss && !samples->MetFailedFrame() &&
      samples->CanRead(start, count, mBlockSpeed, mBlockRange)) {
    MarkBehind(*GetQueue(queue));
  }
  return false;
}

void AudioPlaybackStream::ApplyGain(float** channels, long long count) {
  const float gain = mGain;
  if (gain == 1.0F && mLastGain == 1.0F) return;
  for (float* channel : std::span(channels, mAudioFormat.GetChannelCount())) {
    if (gain == mLastGain) {
      ScaleSamples(gain, channel, static_cast<int>(count));
    } else {
      RampGain({channel, static_cast<std::size_t>(count)}, mLastGain, gain);
    }
  }
  mLastGain = gain;
}

// A scrub window plays in its own direction, even once the stream has turned for the next one.
void AudioPlaybackStream::ApplyDirectionAndFades(float** channels, long long start,
                                                 long long count) {
  float speed = mBlockSpeed;
  bool fadeIn = false;
  bool fadeOut = false;
  if (IsScrubbing()) GetFadeInOutScrubRequest(start, count, fadeIn, fadeOut, speed);

  const long long fadeLength = std::min(count, kScrubFadeLength);
  for (float* channel : std::span(channels, mAudioFormat.GetChannelCount())) {
    if (speed < 0) ReverseSamples(channel, static_cast<int>(count));
    if (fadeIn) FadeFrom(channel, fadeLength);
    if (fadeOut) FadeFrom(std::make_reverse_iterator(channel + count), fadeLength);
  }
}

}  // namespace orvplayer
