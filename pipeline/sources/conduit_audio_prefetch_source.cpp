#include <orvplayer/pipeline/sources/conduit_audio_prefetch_source.h>

#include <mutex>
#include <utility>

#include <orvplayer/pipeline/dsp/deinterleave.h>

#include "pipeline/sources/require.h"

namespace orvplayer {
namespace {

using orvcore::utility::Guid;

constexpr long kRingSize = 4;

}  // namespace

ConduitAudioPrefetchSource::ConduitAudioPrefetchSource(
    boost::shared_ptr<conduit::AudioRenderer> renderer, const conduit::AudioRenderOptions& options,
    const boost::rational<long long>& duration)
    : mAudioRenderer(std::move(renderer)),
      mRenderQuality(options.GetRenderQuality()),
      mSampleRate(TruncateTime(options.GetSampleRate().GetValue())),
      mFrameBuffers(kRingSize) {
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

ConduitAudioPrefetchSource::~ConduitAudioPrefetchSource() { DetachFromRenderer(); }

void ConduitAudioPrefetchSource::Start(long long frame, long long step) {
  CancelFrames(true, mFrames.data());
  ReleaseAllFrames();
  PrefetchSource::Start(frame, step);
}

void ConduitAudioPrefetchSource::Stop() {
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
  const bool hasTime = number >= 0 && number <= kTimeLimit / kSamplesPerAudioFrame;
  AudioFrame* const frame = hasTime ? TakeFreeFrame(mFrames.data()) : nullptr;
  if (!frame) return kNone;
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
  const auto completion = MakeCompletion([this, frame](const Guid& done, auto data, long status) {
    OnAudioFrameRendered(frame, done, std::move(data), status);
  });
  if (mRenderQuality < orvmediatypes::kRenderQualitySequential) {
    mAudioRenderer->RenderAudioAtTime(completion, id, {number * mSamplesPerFrame, mSampleRate});
  } else {
    mAudioRenderer->RenderAudio(completion, id);
  }
}

void ConduitAudioPrefetchSource::OnAudioFrameRendered(
    AudioFrame* frame, const Guid& id, boost::shared_ptr<ferry::BinaryReference> data,
    long status) {
  const std::lock_guard lock(mRenderLock.GetMutex());
  if (!SettleCompletion(frame, id, status)) return;
  void* const samples = data ? data->Map() : nullptr;
  if (!samples) {
    ReportFailure(kStatusNoData);
    return;
  }
  Deinterleave(static_cast<const float*>(samples), frame->mBuffers, mChannelLayout.size(),
               kSamplesPerAudioFrame);
  data->Unmap(samples);
  frame->StopRenderTimer();
  frame->SetRendered();
  if (mReady) return;
  ++mRenderedCount;
  CheckReady();
}

}  // namespace orvplayer
