#include <orvplayer/pipeline/queues/audio_stream_prefetch_queue.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include <orvcore/immortal.h>
#include <orvplayer/pipeline/sync/guarded.h>

namespace orvplayer {
namespace {

constexpr long long kInputCapacity = 81920;
constexpr long long kResampleCapacity = 8192;
constexpr long kMinSharedChannels = 2;

}  // namespace

struct AudioStreamPrefetchQueue::Scratch {
  explicit Scratch(unsigned long long numChannels)
      : mEdgeBuffer(kInputCapacity, numChannels),
        mReadBuffer(kInputCapacity, numChannels),
        mResampleBuffer(kResampleCapacity, numChannels) {}

  ScopedAudioBuffer mEdgeBuffer;  // Where a read across a seam is put together.
  ScopedAudioBuffer mReadBuffer;
  ScopedAudioBuffer mResampleBuffer;
};

AudioStreamPrefetchQueue::AudioStreamPrefetchQueue(PrefetchSource<AudioFrame*>* source,
                                                   const orvmediatypes::AudioFormat& format,
                                                   long long duration, bool shared)
    : StreamPrefetchQueue(source),
      mFramesPerEntry(source->GetFramesPerEntry()),
      mSampleRate(static_cast<std::int32_t>(format.GetSampleRate())),
      mNumChannels(static_cast<std::int32_t>(format.GetChannelCount())),
      mScratch(AllocateBuffers(mNumChannels, shared)),
      mResamplers(static_cast<std::size_t>(mNumChannels)) {
  source->SetDuration(duration);
}

AudioStreamPrefetchQueue::~AudioStreamPrefetchQueue() = default;

// The shared buffers grow by being replaced, so a queue that is being read keeps the ones it has.
auto AudioStreamPrefetchQueue::AllocateBuffers(long numChannels, bool shared)
    -> std::shared_ptr<Scratch> {
  if (!shared) return std::make_shared<Scratch>(numChannels);
  static const orvcore::Immortal<Guarded<std::shared_ptr<Scratch>>> sharedScratch;
  auto scratch = sharedScratch->Get();
  if (!scratch || static_cast<long>(scratch->mReadBuffer.GetNumChannels()) < numChannels) {
    scratch = std::make_shared<Scratch>(std::max(numChannels, kMinSharedChannels));
    sharedScratch->Set(scratch);
  }
  return scratch;
}

void AudioStreamPrefetchQueue::Start(long long frame, long long step, bool looping, bool playing) {
  StreamPrefetchQueue::Start(frame, step, looping, playing);
  mResamplerSpeed = 0.0F;
}

bool AudioStreamPrefetchQueue::GetAudioData(long long position, double carried, long long count,
                                            float speed, Range range, float*** out) {
  const auto lock = TryLockForReading();
  if (!lock) return HandOutSilence(position, count, speed, out);
  const auto span = PlanRead(position, carried, count, speed, range);
  if (!span) return false;

  const bool complete = Read(*span);
  MoveOn(*span, count, speed);

  ScopedAudioBuffer* result =
      span->mSeam == Span::Seam::kAbsent ? &mScratch->mReadBuffer : &mScratch->mEdgeBuffer;
  Silence(*result, span->mMediaLength, span->mLength - span->mMediaLength);
  if (std::abs(speed) != 1.0F) {
    Resample(*result, *span, count, speed);
    result = &mScratch->mResampleBuffer;
  }
  if (out) *out = result->GetBuffers();
  return complete;
}

// While the window is being rearranged no frame can be had: the read is a miss, of silence.
bool AudioStreamPrefetchQueue::HandOutSilence(long long position, long long count, float speed,
                                              float*** out) {
  mMetFailedFrame = false;
  if (position < 0 || position > kTimeLimit || !GetInputLength(count, speed)) return false;
  Silence(mScratch->mReadBuffer, 0, count);
  if (out) *out = mScratch->mReadBuffer.GetBuffers();
  return false;
}

bool AudioStreamPrefetchQueue::CanRead(long long position, long long count, float speed,
                                       Range range) {
  const auto lock = TryLockForReading();
  return lock && PlanRead(position, 0.0, count, speed, range);
}

// Planning

// The input samples that `count` output samples take; nothing when they would not fit. Resampled,
// a block begins up to a sample past its position, by the fraction carried. In reverse that is a
// sample earlier, and the first output, on the sample before the position at the latest, takes the
// one at the position for its right end.
std::optional<long long> AudioStreamPrefetchQueue::GetInputLength(long long count,
                                                                  float speed) const {
  const float ratio = std::abs(speed);
  if (count < 1 || mResamplers.empty() || !std::isfinite(ratio) || ratio == 0) return std::nullopt;
  long long length = count;
  if (ratio != 1.0F) {
    const long long carriedSample = speed < 0 ? 2 : 1;
    length = TruncateTime(std::ceil(static_cast<float>(count) * ratio)) +
             mResamplers.front().GetLookAhead() + carriedSample;
    // The resamplers write the block's samples and no more.
    if (mSampleRate < 1 || count > kResampleCapacity) return std::nullopt;
  }
  if (length > std::min(mFramesPerEntry, kInputCapacity)) return std::nullopt;
  return length;
}

auto AudioStreamPrefetchQueue::PlanRead(long long position, double carried, long long count,
                                        float speed, Range range) const -> std::optional<Span> {
  const auto length = GetInputLength(count, speed);
  if (!length || position > kTimeLimit) return std::nullopt;
  const bool looping = IsLooping() && !IsScrubbing();
  const long long loopBack = LimitTime(range.mLoopBackTime);
  Span span{position, *length, 0, Span::Seam::kAbsent, loopBack, LimitTime(range.mEndTime)};
  // A turn leaves a fraction carried the other way, which the block does not go back for.
  span.mPhase = std::max(carried, 0.0);

  // Resampled reverse play reads more or less than `count`: the span ends just after the render
  // position, and its samples, reversed, begin a sample before the place that play has reached.
  if (speed < 0 && speed != -1.0F) {
    const long long delta = count + 1 - *length;
    span.mStart = WrapPosition(position, delta, looping, span.mLoopStart, span.mLoopEnd,
                               delta > 0 ? 1.0F : speed);
    if (looping && span.mStart == span.mLoopEnd) span.mStart = span.mLoopStart;
    const double lastOutput = static_cast<double>(*length) - 2 + std::min(carried, 0.0);
    span.mPhase = lastOutput - static_cast<double>(count - 1) * std::abs(speed);
    const long long tooEarly = std::max(std::max(span.mLoopStart, 0LL) - span.mStart, 0LL);
    span.mStart += tooEarly;
    span.mLength -= tooEarly;
    span.mPhase = std::max(span.mPhase - static_cast<double>(tooEarly), 0.0);
    if (span.mLength <= 0) return std::nullopt;
  }
  // Slow reverse play may begin its block before the start of the media, and still read after it.
  if (span.mStart < 0) return std::nullopt;
  return FindSeam(span, looping);
}

auto AudioStreamPrefetchQueue::FindSeam(Span span, bool looping) const -> std::optional<Span> {
  const auto region = GetLeadingRegion();
  const bool goesOnAfterRegion = region && region->mEnd <= span.mLoopEnd &&
                                 (region->HasPassesLeft() || region->mContinueStart != kNone);
  const bool endsAtEndTime = !looping && !IsScrubbing() && !goesOnAfterRegion;
  span.mMediaLength =
      endsAtEndTime ? std::clamp(span.mLoopEnd - span.mStart, 0LL, span.mLength) : span.mLength;

  if (region) {
    looping = region->HasPassesLeft();
    span.mLoopStart = LimitTime(region->mStart);
    span.mLoopEnd = LimitTime(region->mEnd);
  }
  if (span.mMediaLength == 0 || span.mStart + span.mMediaLength <= span.mLoopEnd) return span;
  if (looping) {
    span.mSeam = Span::Seam::kLoop;
    if (span.mLoopStart < 0 || span.mLoopEnd <= span.mLoopStart) return std::nullopt;
    if (region) span.mLoopedLength = CountSamplesOfPasses(span, *region);
  } else if (region) {
    span.mSeam = Span::Seam::kRegion;
    if (span.mStart >= span.mLoopEnd) return std::nullopt;
  }
  return span;
}

// The samples from the span's start to the end of the region's last pass, or more than the span
// holds. A region shorter than a read may end its passes inside it.
long long AudioStreamPrefetchQueue::CountSamplesOfPasses(const Span& span,
                                                         const PlayListRegion& region) {
  const long long length = span.mLoopEnd - span.mLoopStart;
  const long long passesLeft = region.mLoopCount - 1 - region.mLoopsPlayed;
  const long long passesInSpan = span.mMediaLength / length + 1;
  return std::max(span.mLoopEnd - span.mStart, 0LL) + std::min(passesLeft, passesInSpan) * length;
}

// Reading

bool AudioStreamPrefetchQueue::Read(const Span& span) {
  mFirstFrameCopied = kNone;
  mLastFrameCopied = kNone;
  mMetFailedFrame = false;
  const long long count = span.mMediaLength;
  if (span.mSeam == Span::Seam::kAbsent) return GetAudioDataImpl(span.mStart, count);
  if (span.mSeam == Span::Seam::kRegion) return GetAudioPlayListRegionEdge(span.mStart, count);

  const long long looped = std::min(count, span.mLoopedLength);
  const bool complete = span.mLoopEnd - span.mLoopStart < looped
                            ? FillWithLoop(span.mStart, looped, span.mLoopStart, span.mLoopEnd)
                            : GetAudioLoopEdge(span.mStart, looped, span.mLoopStart, span.mLoopEnd);
  return ContinueAfterRegion(looped, count - looped) && complete;
}

bool AudioStreamPrefetchQueue::GetAudioDataImpl(long long position, long long count) {
  return CopyFromFrames(position, count, mScratch->mReadBuffer, 0);
}

// A position at or past the loop's end stands for its place in the loop.
bool AudioStreamPrefetchQueue::GetAudioLoopEdge(long long position, long long count,
                                                long long loopBackTime, long long endTime) {
  if (position >= endTime)
    position = loopBackTime + (position - endTime) % (endTime - loopBackTime);
  return FillWithLoop(position, count, loopBackTime, endTime);
}

bool AudioStreamPrefetchQueue::FillWithLoop(long long position, long long count,
                                            long long loopBackTime, long long endTime) {
  if (position >= endTime) {
    Silence(mScratch->mEdgeBuffer, 0, count);
    return false;
  }
  bool complete = true;
  for (long long filled = 0; filled < count; position = loopBackTime) {
    const long long chunk = std::min(endTime - position, count - filled);
    complete &= CopyFromFrames(position, chunk, mScratch->mEdgeBuffer, filled);
    filled += chunk;
  }
  return complete;
}

bool AudioStreamPrefetchQueue::GetAudioPlayListRegionEdge(long long position, long long count) {
  const PlayListRegion region = GetLeadingRegion().value_or(PlayListRegion());
  const long long inRegion = std::clamp(LimitTime(region.mEnd) - position, 0LL, count);
  const bool complete = CopyFromFrames(position, inRegion, mScratch->mEdgeBuffer, 0);
  return ContinueAfterRegion(inRegion, count - inRegion) && complete;
}

// Fills the edge buffer from `offset` with what follows the region: its continuation, or silence.
bool AudioStreamPrefetchQueue::ContinueAfterRegion(long long offset, long long count) {
  if (count <= 0) return true;
  ScopedAudioBuffer& target = mScratch->mEdgeBuffer;
  const long long sequel = GetLeadingRegion().value_or(PlayListRegion()).mContinueStart;
  if (sequel < 0) {
    Silence(target, offset, count);
    return true;
  }
  return CopyFromFrames(LimitTime(sequel), count, target, offset);
}

bool AudioStreamPrefetchQueue::CopyFromFrames(long long position, long long count,
                                              ScopedAudioBuffer& target, long long offset) {
  bool complete = true;
  const long long stride = GetFrameStride();
  // A frame holds mFramesPerEntry samples from its start, and the next one starts `stride` later.
  const long long held = std::min(stride, mFramesPerEntry);
  for (const long long end = position + count; position < end;) {
    const long long number = position / stride;
    const long long inFrame = position - number * stride;
    const bool inEntry = inFrame < held;
    const long long chunk = std::min(end - position, (inEntry ? held : stride) - inFrame);
    AudioFrame* const frame = inEntry ? LookUp(number) : nullptr;
    if (frame && frame->HasFailed() && !std::exchange(mMetFailedFrame, true)) ++frame->mMisses;
    if (frame && frame->IsRendered() && frame->mBuffers) {
      for (long channel = 0; channel < mNumChannels; ++channel) {
        std::copy_n(frame->mBuffers[channel] + inFrame, chunk,
                    target.GetBuffers()[channel] + offset);
      }
    } else {
      Silence(target, offset, chunk);
      complete = false;
    }
    if (mFirstFrameCopied == kNone) mFirstFrameCopied = number;
    mLastFrameCopied = number;
    position += chunk;
    offset += chunk;
  }
  return complete;
}

void AudioStreamPrefetchQueue::Silence(ScopedAudioBuffer& target, long long offset,
                                       long long count) const {
  if (count <= 0) return;
  for (long channel = 0; channel < mNumChannels; ++channel) {
    std::fill_n(target.GetBuffers()[channel] + offset, count, 0.0F);
  }
}

// Play is known to have reached only the frame that the read began in. A play list may hold a frame
// twice, so there the window is led through each frame on the way to the next read.
void AudioStreamPrefetchQueue::MoveOn(const Span& span, long long count, float speed) {
  MoveOnTo(speed < 0 ? mLastFrameCopied : mFirstFrameCopied);
  const auto region = GetLeadingRegion();
  if (!region || speed < 0 || span.mStart >= span.mLoopEnd) return;

  const long long next = span.mStart + TruncateTime(static_cast<double>(count) * speed);
  MoveOnTo(std::min(next, span.mLoopEnd - 1) / GetFrameStride());
  const long long sequel = region->HasPassesLeft() ? region->mStart : region->mContinueStart;
  if (next >= span.mLoopEnd && sequel >= 0) MoveOnTo(sequel / GetFrameStride());
}

// The samples from the start of one frame to the start of the next.
long long AudioStreamPrefetchQueue::GetFrameStride() const {
  return std::max(GetSamplesPerFrame(), 1LL);
}

// Resampling

// The rates give the speed itself as the ratio, so that a block moves on exactly as far as the
// render position does.
void AudioStreamPrefetchQueue::TuneResamplers(float speed) {
  if (mResamplerSpeed.exchange(speed) == speed) return;
  for (LinearResampler& resampler : mResamplers) {
    resampler.SetInputRate(std::abs(speed));
    resampler.SetOutputRate(1.0F);
    resampler.Reset();
  }
}

void AudioStreamPrefetchQueue::Resample(const ScopedAudioBuffer& input, const Span& span,
                                        long long count, float speed) {
  TuneResamplers(speed);
  const bool inputIsWhole = span.mLength == GetInputLength(count, speed);
  for (std::size_t channel = 0; channel < mResamplers.size(); ++channel) {
    const float* const samples = input.GetBuffers()[channel];
    float* const output = mScratch->mResampleBuffer.GetBuffers()[channel];
    const long long written = mResamplers[channel].Process(
        samples, static_cast<int>(span.mLength), span.mPhase, output, static_cast<int>(count));
    // The rounding of the ratio can leave a whole input one sample short; a zero there would click.
    const float filler = inputIsWhole && written > 0 ? output[written - 1] : 0.0F;
    std::fill(output + written, output + count, filler);
  }
}

}  // namespace orvplayer
