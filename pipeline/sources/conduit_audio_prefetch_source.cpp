/*
 * Reads audio ahead of play by asking a host renderer for blocks of samples and filling a small
 * ring of frames with the answers. A free frame gets a fresh id and its buffers, and the
 * completion splits the interleaved samples into channels and counts the answer towards readiness.
 * Completions may come on other threads, so request state changes under the render lock, while the
 * calls to the renderer are made outside it.
 */
#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>

#include <mutex>
#include <utility>

#include <orvplayer/pipeline/dsp/deinterleave.h>

#include "pipeline/sources/require.h"

namespace orvplayer {
namespace {

using orvcore::utility::Guid;

// The held marks, the frames and their buffers all have this size, as one index serves all three.
constexpr long kRingSize = 4;

}  // namespace

ConduitAudioPrefetchSource::ConduitAudioPrefetchSource(
    boost::shared_ptr<conduit::AudioRenderer> renderer, const conduit::AudioRenderOptions& options,
    const boost::rational<long long>& duration)
    : mAudioRenderer(std::move(renderer)),
      mRenderQuality(options.GetRenderQuality()),
      mSampleRate(TruncateTime(options.GetSampleRate().GetValue())),
      mFrameBuffers(kRingSize) {
  // Tests the member, because the parameter has already been moved from.
  Require(mAudioRenderer != nullptr, "Rendered audio needs a renderer");
  Require(!options.GetChannelLayout().empty(), "Rendered audio needs at least one channel");
  Require(mSampleRate > 0, "Rendered audio needs a positive sample rate");
  mAsync = true;
  mChannelLayout = options.GetChannelLayout();
  mSamplesPerFrame = kSamplesPerAudioFrame;
  mFramesPerEntry = kSamplesPerAudioFrame;
  mDuration = SecondsToTime(duration, mSampleRate);
  SetRingSize(kRingSize);
  mFrames = std::vector<AudioFrame>(kRingSize);
  for (auto& storage : mFrameBuffers) storage.Reset(kSamplesPerAudioFrame, mChannelLayout.size());
}

// Must happen here: the base destructor runs only after the frames a completion writes to are
// gone.
ConduitAudioPrefetchSource::~ConduitAudioPrefetchSource() { DetachFromRenderer(); }

void ConduitAudioPrefetchSource::Start(long long frame, long long step) {
  CancelFrames(true, mFrames.data());
  ReleaseAllFrames();
  PrefetchSource::Start(frame, step);
}

void ConduitAudioPrefetchSource::Stop() {
  // Without a reset the cancelled frames stay on the waiting list, so the destructor can wait for
  // their answers.
  CancelFrames(false, mFrames.data());
  PrefetchSource::Stop();
}

void ConduitAudioPrefetchSource::CancelRender(const Guid& id) {
  mAudioRenderer->CancelAudioRender(id);
}

void ConduitAudioPrefetchSource::RecycleBuffer(AudioFrame* frame) {
  frame->mState = 0;
  ReleaseFrame(mFrames.data(), frame);
}

long long ConduitAudioPrefetchSource::GetNextFrame(AudioFrame** out) {
  const long long number = mNextFrame;
  // Keeps the block's start in samples within kTimeLimit. The test precedes TakeFreeFrame, so a
  // refused number holds no frame.
  const bool hasTime = number >= 0 && number <= kTimeLimit / kSamplesPerAudioFrame;
  AudioFrame* const frame = hasTime ? TakeFreeFrame(mFrames.data()) : nullptr;
  if (!frame) return kNone;
  // Moves mNextFrame on only once a frame is taken, so a full ring leaves the same number for the
  // next call.
  UpdateFramePosition();
  Request(frame, number);
  *out = frame;
  return number;
}

void ConduitAudioPrefetchSource::Request(AudioFrame* frame, long long number) {
  Guid id;
  {
    const std::lock_guard lock(mRenderLock.GetMutex());
    id = BeginRequest(frame, number);
    frame->mBuffers = mFrameBuffers[static_cast<std::size_t>(frame - mFrames.data())].GetBuffers();
  }
  AskRenderer(frame, id);
}

void ConduitAudioPrefetchSource::RequestAgain(AudioFrame* frame) {
  // A sequential request carries no time, so it could not name the block that failed.
  if (mRenderQuality >= orvmediatypes::kRenderQualitySequential) return;
  if (const Guid id = RenewRequest(frame); !id.IsEmpty()) AskRenderer(frame, id);
}

void ConduitAudioPrefetchSource::AskRenderer(AudioFrame* frame, const Guid& id) {
  if (mRenderQuality < orvmediatypes::kRenderQualitySequential) {
    mAudioRenderer->RenderAudioAtTime(MakeCompletion(frame), id,
                                      {frame->mPosition * mSamplesPerFrame, mSampleRate});
  } else {
    mAudioRenderer->RenderAudio(MakeCompletion(frame), id);
  }
}

// Map and Unmap are the host's code, so they stand outside the render lock.
conduit::RenderCompletion ConduitAudioPrefetchSource::MakeCompletion(AudioFrame* frame) {
  return [this, renderLock = mRenderLock, frame](const Guid& id, const auto& data, long status) {
    // A null from Map reaches SettleCompletion as success without data, which it turns into a
    // failure.
    void* const samples = data && status == conduit::kStatusSuccess ? data->Map() : nullptr;
    RunCompletion(renderLock, [&] { TakeAnswer(frame, id, static_cast<float*>(samples), status); });
    if (samples) data->Unmap(samples);
  };
}

void ConduitAudioPrefetchSource::OnAudioFrameRendered(
    AudioFrame* frame, const Guid& id, boost::shared_ptr<ferry::BinaryReference> data,
    long status) {
  MakeCompletion(frame)(id, std::move(data), status);
}

// Call under the render lock.
void ConduitAudioPrefetchSource::TakeAnswer(AudioFrame* frame, const Guid& id, const float* samples,
                                            long status) {
  if (!SettleCompletion(frame, id, status, samples != nullptr)) return;
  if (samples) {
    Deinterleave(samples, frame->mBuffers, mChannelLayout.size(), kSamplesPerAudioFrame);
    frame->StopRenderTimer();
    frame->SetRendered();
  }
  // Failed answers count too, so a block that cannot be rendered does not keep the source from
  // becoming ready.
  if (mReady) return;
  ++mRenderedCount;
  CheckReady();
}

}  // namespace orvplayer
