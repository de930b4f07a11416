// Video display. During play a task polls the video stream for the frame that is due; otherwise
// single frames are rendered on request, one at a time.
#include <orvplayer/player/transport/player.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include <boost/make_shared.hpp>

#include "pipeline/sync/trace_site.h"

namespace orvplayer {
namespace {

constexpr int kDisplayPollMilliseconds = 10;
constexpr int kCorrectionDelayMilliseconds = 500;
constexpr double kCorrectionQuietSeconds = 0.3;
constexpr double kLostRequestSeconds = 5.0;
// Just after a request counts as lost.
constexpr int kLostRequestCheckMilliseconds = static_cast<int>(kLostRequestSeconds * 1000) + 1;
constexpr long kFrameRequestWaitMilliseconds = 10000;

// Raises `value` to `to`; false when it is there already.
bool RaiseTo(std::atomic<std::uint64_t>& value, std::uint64_t to) {
  std::uint64_t now = value;
  while (now < to) {
    if (value.compare_exchange_weak(now, to)) return true;
  }
  return false;
}

}  // namespace

void Player::SetDisplayBitmapCallback(DisplayCallback callback) {
  mDisplayBitmapCallback.Set(std::move(callback));
}

void Player::EnableDisplayCallbacks(bool enable) {
  SetDisplayCallbacksEnabled(enable);
  if (!enable) {
    AwaitFrameRequest();
    return;
  }
  if (IsPlaying()) StartDisplayTask();
  UpdateCurrentFrameAsync(true);
}

void Player::AwaitFrameRequest() { mFrameRequestGate.Wait(kFrameRequestWaitMilliseconds); }

// During play

void Player::StartDisplayTask() {
  const auto video = GetVideoPlaybackStream();
  if (!video) return;
  video->SetOutputLatency(0);
  // Deciding on the display thread keeps this from racing with a task that is about to end.
  mDisplayExecutor->CallAsync(
      [this] {
        if (!std::exchange(mDisplayTaskPosted, true)) UpdateFrameNotify();
      },
      0);
}

bool Player::UpdateFrameNotify() {
  UpdateVideo();
  mDisplayTaskPosted = IsUnderWay() || DisplayCallbacksEnabled();
  if (mDisplayTaskPosted) {
    mDisplayExecutor->CallAsync([this] { UpdateFrameNotify(); }, kDisplayPollMilliseconds);
  }
  return true;
}

void Player::UpdateVideo() {
  if (!IsUnderWay() || IsPaused() || IsScrubbing()) return;
  const auto video = GetVideoPlaybackStream();
  if (!video) {
    if (mAlwaysDoFrameUpdates) DisplayFrame(nullptr, 0);
    return;
  }
  const long long frame = video->GetCurrentFrame();
  if (frame == mRequestedFrame) return;

  const unsigned long long began = CurrentTick();
  // A frame that is not rendered yet is looked for again on the next cycle while play is on it:
  // after a jump play may hold on its first frame while the sound on its way plays out. The stream
  // counts a late frame once, however often it is looked for.
  auto picture = video->GetPicture(frame);
  if (!picture) return;
  DisplayFrame(std::move(picture), frame);
  const double seconds = SecondsSince(began);
  gUpdateVideoTrace.Write("Calling draw frame for frame ", frame, ", took: ", seconds, " seconds");
  video->SetOutputLatency(SecondsToTime(seconds, video->GetTimeScale()));
  mDisplayedFrame = frame;
  mRequestedFrame = frame;
}

// The callback is posted, so that the host's drawing is not counted as the stream's latency, and so
// that it may release the player.
void Player::DisplayFrame(boost::shared_ptr<VideoFrameData> data, long long frame) {
  const DisplayCallback callback = mDisplayBitmapCallback.Get();
  if (!DisplayCallbacksEnabled() || !callback) return;
  const auto info = boost::make_shared<VideoFrameDisplayInfo>(std::move(data), frame);
  if (info->mData) {
    info->mHeader = info->mData->GetHeader();
    info->mPixels = info->mData->GetPixels();
  }
  mDisplayExecutor->CallAsync([callback, info] { callback(info); }, 0);
}

void Player::DisplayFrameCompleted(boost::shared_ptr<VideoFrameDisplayInfo> frame) {
  if (frame && frame->mData) mDisplayExecutor->CallAsync([frame] { UnmapFrame(frame); }, 0);
}

void Player::UnmapFrame(boost::shared_ptr<VideoFrameDisplayInfo> frame) {
  frame->mPixels = nullptr;
}

// Single frames

void Player::UpdateCurrentFrameAsync(bool force) {
  const auto video = GetVideoPlaybackStream();
  if (!DisplayCallbacksEnabled() || !video || !GetMasterPlaybackStream()) return;
  if (!mFrameRequestGate.IsOpen()) {
    if (SecondsSince(mFrameRequestTick) <= kLostRequestSeconds) return;
    mFrameRequestGate.Open();
  }
  if (force && (IsRolling() || IsScrubbing() || IsStartPending())) return;

  mFrameRequestTick = CurrentTick();
  const long long frame = std::max(GetCurrentFrame(), 0LL);
  if (!force && frame == mDisplayedFrame && frame == mRequestedFrame) return;
  mFrameRequestGate.Close();
  mRequestedFrame = frame;
  const std::uint64_t request = ++mFrameRequestNumber;
  mDisplayExecutor->CallAsync([this, request] { RequestAgainIfLost(request); },
                              kLostRequestCheckMilliseconds);
  video->RenderFrame(
      GetDisplayTime(*video), [lifeline = mLifeline, request](auto data, const auto& time) {
        lifeline.Visit([&](Player& player) { player.AsyncDisplayCallBack(data, time, request); });
      });
}

// A lost request would keep the gate closed until the host next moved or refreshed. While the
// player plays, the display task shows frames instead, and the stop asks for one.
void Player::RequestAgainIfLost(std::uint64_t request) {
  if (request != mFrameRequestNumber || mFrameRequestGate.IsOpen()) return;
  if (DisplayCallbacksEnabled() && ShowsSingleFrames()) RequestCurrentFrame();
}

// The position in seconds, kept within the media.
boost::rational<long long> Player::GetDisplayTime(const VideoPlaybackStream& video) const {
  const long long position = std::max(GetPosition(), 0LL);
  if (position < GetMasterDuration()) return {position, std::max(GetClock().GetTimeScale(), 1LL)};
  return {GetCurrentFrame() * video.GetSampleSize(), std::max(video.GetTimeScale(), 1LL)};
}

// A request that counted as lost may be answered after all, while a newer one is rendered. Its
// frame is shown only when no newer one is, and the newer request keeps the gate and asks for what
// comes next: the decoder does one at a time.
void Player::AsyncDisplayCallBack(boost::shared_ptr<VideoFrameData> data,
                                  const boost::rational<long long>& time, std::uint64_t request) {
  const auto video = GetVideoPlaybackStream();
  long long frame = video ? SourceFrameOfTime(SecondsToTime(time, video->GetTimeScale()),
                                              video->GetSampleSize(), 1)
                          : kNone;
  const bool singleFrames = video && DisplayCallbacksEnabled() && ShowsSingleFrames();
  if (data && singleFrames) {
    if (RaiseTo(mShownFrameRequest, request)) {
      mDisplayedFrame = frame;
      mDisplayExecutor->CallAsync([this, data, frame] { DisplayFrame(data, frame); }, 0);
      mDisplayExecutor->CallAsync([this] { CorrectScrubbingFrame(); },
                                  kCorrectionDelayMilliseconds);
    }
  } else if (frame != mDisplayedFrame) {
    // Play has begun meanwhile: the display task may show this frame after all.
    mRequestedFrame.compare_exchange_strong(frame, kNone);
  }
  if (request != mFrameRequestNumber) return;
  mFrameRequestGate.Open();
  // Positions that came while this frame was rendered made no request: the newest goes next, so
  // that a decoder slower than the hand still ends on the last position one frame later.
  if (singleFrames && std::max(GetCurrentFrame(), 0LL) != frame) RequestCurrentFrame();
}

// A position that came while a frame was being rendered made no request of its own. A request that
// is still outstanding is left to finish, or to count as lost: the decoder does one at a time.
void Player::CorrectScrubbingFrame() {
  const TriedLock lock(mVideoStreamMutex);
  if (!lock || !ShowsSingleFrames() || SecondsSince(mFrameRequestTick) <= kCorrectionQuietSeconds) {
    return;
  }
  if (!GetVideoPlaybackStream() || std::max(GetCurrentFrame(), 0LL) == mDisplayedFrame) return;
  RequestCurrentFrame();
}

void Player::RequestCurrentFrame() {
  PostToMainThread([lifeline = mLifeline] {
    if (const auto player = lifeline.Hold()) player->UpdateCurrentFrameAsync(false);
  });
}

}  // namespace orvplayer
