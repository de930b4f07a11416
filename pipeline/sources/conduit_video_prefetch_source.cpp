#include <orvplayer/pipeline/sources/conduit_video_prefetch_source.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/make_shared.hpp>

#include <orvplayer/pipeline/frames/video_frame_data.h>

#include "pipeline/sources/require.h"

namespace orvplayer {
namespace {

using orvcore::utility::Guid;

constexpr long long kMinRingSize = 3;

}  // namespace

ConduitVideoPrefetchSource::ConduitVideoPrefetchSource(
    boost::shared_ptr<conduit::VideoRenderer> renderer,
    const boost::rational<long long>& frameDuration, const boost::rational<long long>& duration)
    : mVideoRenderer(std::move(renderer)), mTimeScale(frameDuration.denominator()) {
  Require(mVideoRenderer != nullptr, "Rendered video needs a renderer");
  Require(frameDuration.numerator() > 0, "Rendered video needs a positive frame duration");
  mAsync = true;
  mFramesPerEntry = 1;
  mSamplesPerFrame = frameDuration.numerator();
  mDuration = SecondsToTime(duration, mTimeScale);

  const long long wholeFramesPerSecond = mTimeScale / mSamplesPerFrame;
  const long long ringSize =
      std::max(kMinRingSize, SecondsToTime(GetMaxPreRollTime(), wholeFramesPerSecond));
  mFrames = std::vector<VideoFrame>(static_cast<std::size_t>(ringSize));
  SetRingSize(static_cast<long>(ringSize));
}

ConduitVideoPrefetchSource::~ConduitVideoPrefetchSource() { DetachFromRenderer(); }

void ConduitVideoPrefetchSource::Start(long long frame, long long step) {
  CancelFrames(true, mFrames.data());
  ReleaseAllFrames();
  PrefetchSource::Start(frame, step);
  mFrameIndex = 0;
}

void ConduitVideoPrefetchSource::Stop() {
  CancelFrames(false, mFrames.data());
  PrefetchSource::Stop();
  mFrameIndex = 0;
}

void ConduitVideoPrefetchSource::CancelRender(const Guid& id) {
  mVideoRenderer->CancelVideoRender(id);
}

void ConduitVideoPrefetchSource::RecycleBuffer(VideoFrame* frame) {
  ReleaseFrame(mFrames.data(), frame);
}

// A loop plays up to its end time and not at it, so an end frame that begins there never plays. An
// end time that lies outside the end frame, as when only the frame has been given, changes nothing.
long long ConduitVideoPrefetchSource::GetEndFrame() const {
  const long long end = PrefetchSource::GetEndFrame();
  const long long endTime = LimitTime(mEndTime);
  const bool beginsAtEndTime = endTime % mSamplesPerFrame == 0 && endTime / mSamplesPerFrame == end;
  return IsLooping() && beginsAtEndTime && end > GetLoopBackFrame() ? end - 1 : end;
}

// The end frame, unless that starts at or after the end of the media.
long long ConduitVideoPrefetchSource::GetLastFrame() const {
  const long long duration = LimitTime(GetDuration());
  return std::min(GetEndFrame(), duration > 0 ? (duration - 1) / mSamplesPerFrame : kNone);
}

void ConduitVideoPrefetchSource::TickFrameNumber(long long& frame, long long step) {
  PrefetchSource::TickFrameNumber(frame, step);
  frame = ContinuePastLastFrame(frame);
}

// A loop or a region that ends with the media includes a frame that has no picture, and a region
// whose end time is the start of a frame includes that frame, which never plays.
long long ConduitVideoPrefetchSource::ContinuePastLastFrame(long long frame) {
  const long long last = GetLastFrame();
  if (frame <= last && !BeginsAtRegionEnd(frame)) return frame;
  if (!IsForward()) return last;
  if (FollowsPlayList()) {
    PrefetchSource::TickFrameNumber(frame, 1);
    return frame;
  }
  return IsLooping() ? GetLoopBackFrame() : frame;
}

// Only forward play moves on from a region's end.
bool ConduitVideoPrefetchSource::BeginsAtRegionEnd(long long frame) const {
  if (!FollowsPlayList() || !IsForward()) return false;
  const PlayListRegion region = GetCurrentPlayListRegion();
  const long long end = LimitTime(region.mEnd);
  const long long first = SourceFrameOfTime(region.mStart, mSamplesPerFrame, 1);
  return end > 0 && end % mSamplesPerFrame == 0 && end / mSamplesPerFrame == frame && frame > first;
}

long long ConduitVideoPrefetchSource::GetNextFrame(VideoFrame** out) {
  SetNextFrameNumber(ContinuePastLastFrame(mNextFrame));
  const long long last = GetLastFrame();
  if (mNextFrame > last && mFrameAtLastTick >= last) return kNone;

  const long long number = std::min(GetNextFrameNumber(), last);
  VideoFrame* const frame = number >= 0 ? TakeFreeFrame(mFrames.data()) : nullptr;
  if (!frame) return kNone;
  UpdateFramePosition();
  Request(frame, number);
  *out = frame;
  return number;
}

void ConduitVideoPrefetchSource::Request(VideoFrame* frame, long long number) {
  Guid abandoned;
  Guid id;
  boost::shared_ptr<VideoFrameData> oldPicture;  // Goes back to the host outside the lock.
  {
    const std::lock_guard lock(mRenderLock.GetMutex());
    if (HasLiveRequest(frame)) abandoned = frame->mRequestId;
    oldPicture.swap(frame->mData);
    id = BeginRequest(frame, number);
    frame->mData = boost::make_shared<PCVideoFrameData>();
  }
  if (!abandoned.IsEmpty()) CancelRender(abandoned);
  AskRenderer(frame, id);
}

void ConduitVideoPrefetchSource::RequestAgain(VideoFrame* frame) {
  if (const Guid id = RenewRequest(frame); !id.IsEmpty()) AskRenderer(frame, id);
}

void ConduitVideoPrefetchSource::AskRenderer(VideoFrame* frame, const Guid& id) {
  const auto completion = [this, renderLock = mRenderLock, frame](const Guid& done,
                                                                  const auto& data, long status) {
    RunCompletion(renderLock, [&] { OnVideoFrameRendered(frame, done, data, status); });
  };
  mVideoRenderer->RenderVideo(completion, id, {frame->mPosition * mSamplesPerFrame, mTimeScale});
}

void ConduitVideoPrefetchSource::OnVideoFrameRendered(
    VideoFrame* frame, const Guid& id, boost::shared_ptr<ferry::BinaryReference> data,
    long status) {
  const std::lock_guard lock(mRenderLock.GetMutex());
  const bool failedBefore = frame->HasFailed();
  if (!SettleCompletion(frame, id, status, data != nullptr)) return;
  if (data && status == conduit::kStatusSuccess) {
    auto& picture = static_cast<PCVideoFrameData&>(*frame->mData);
    picture.SetReference(std::move(data));
    frame->StopRenderTimer();
    picture.SetRenderTime(frame->mRenderSeconds);
    frame->SetRendered();
    IncrementRenderedFramesCounter();
  }
  // The answer to a further request comes out of turn, and says nothing of how far the source is.
  if (!failedBefore) NoteFrameQueued(frame->mPosition);
  // A pre-roll during play goes on filling once the first frame has made the source ready.
  CheckPreRollNotify(++mRenderedCount);
  if (!mReady) CheckReportedReady();
}

void ConduitVideoPrefetchSource::NoteFrameQueued(long long number) {
  const bool isFurther =
      (mSpeed > 0 && number > mLastFrameQueued) || (mSpeed < 0 && number < mLastFrameQueued);
  if (isFurther || mLastFrameRead == kNone) mLastFrameQueued = number;
}

}  // namespace orvplayer
