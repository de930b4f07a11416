/*
 * Sets up the prefetching stream for pictures and delivers single frames in two ways. GetPicture
 * looks a frame up in the window of the first queue, which the worker loop fills, and returns at
 * once with or without it. RenderFrame bypasses the queues: the conduit stream hands the request
 * to its renderer, whose answer is wrapped as a picture and passed to the caller's completion.
 */
#include <orvplayer/pipeline/streams/video_playback_stream.h>

#include <algorithm>
#include <utility>

#include <boost/make_shared.hpp>

#include <orvplayer/pipeline/sources/conduit_video_prefetch_source.h>

namespace orvplayer {

using orvcore::utility::Guid;

VideoPlaybackStream::VideoPlaybackStream() = default;

VideoPlaybackStream::VideoPlaybackStream(long long timeScale, long long sampleSize,
                                         const PrefetchSourceVector<VideoFrame*>& sources,
                                         long long duration)
    : PlaybackStreamTemplate(timeScale, sampleSize, sources, duration) {
  constexpr long long kDropLimitsPerSecond = 10;
  const long long framesPerSecond = MultiplyDivide(timeScale, 1, sampleSize);
  // With correction off, refills are paced and the step may grow past 1 when the renderer falls
  // behind, so pictures can be skipped.
  PlaybackStreamTemplate::SetPrefetchCorrection(false);
  // A tenth of a second of frames plus one: time scale 600 and sample size 20 give 30 frames per
  // second, hence 30 / 10 + 1 = 4.
  SetDropRateOnThisManyDroppedFrames(
      static_cast<long>(std::max(1LL, framesPerSecond / kDropLimitsPerSecond + 1)));
  SetPrefetchFramePurgeDistance(1);
  PlaybackStream::SetPrePadMedia(false);
}

VideoPlaybackStream::~VideoPlaybackStream() = default;

void VideoPlaybackStream::RenderFrame(const boost::rational<long long>& /*time*/,
                                      const FrameCompletion& /*done*/) {}

boost::shared_ptr<VideoFrameData> VideoPlaybackStream::GetPicture(long long frame) {
  if (mQueues.empty()) return nullptr;
  // Null also means that the lock was busy. The lock lives until the return value has been made,
  // so the picture is shared out before the window can change.
  const auto lock = mQueues.front()->GetQueue()->TryLockForReading();
  VideoFrame* buffer = nullptr;
  const bool rendered = lock && GetFrameBuffer(0, frame, &buffer) && buffer && buffer->IsRendered();
  return rendered ? buffer->mData : nullptr;
}

ConduitVideoPlaybackStream::ConduitVideoPlaybackStream() = default;

ConduitVideoPlaybackStream::ConduitVideoPlaybackStream(
    long long timeScale, long long sampleSize, const PrefetchSourceVector<VideoFrame*>& sources,
    long long duration, boost::shared_ptr<conduit::VideoRenderer> renderer)
    : VideoPlaybackStream(timeScale, sampleSize, sources, duration),
      mVideoRenderer(std::move(renderer)) {}

ConduitVideoPlaybackStream::~ConduitVideoPlaybackStream() = default;

bool ConduitVideoPlaybackStream::UpdateFrameOnStopped() const {
  return std::any_of(mQueues.begin(), mQueues.end(), [this](const auto& queue) {
    // A source of another type casts to null and does not count as a difference.
    const auto* source = dynamic_cast<ConduitVideoPrefetchSource*>(queue->GetPrefetchSource());
    return source && source->GetVideoRenderer() != mVideoRenderer;
  });
}

// The completion does not hold the stream. If it did, the renderer's own thread could end up
// destroying the stream, and with it the renderer.
void ConduitVideoPlaybackStream::RenderFrame(const boost::rational<long long>& time,
                                             const FrameCompletion& done) {
  // Without a renderer the completion is never called.
  if (!mVideoRenderer) return;
  const auto completion = [time, done](const Guid& id, auto buffer, long status) {
    OnVideoFrameRendered(time, done, id, std::move(buffer), status);
  };
  mVideoRenderer->RenderVideo(completion, Guid::CreateUnique(), time);
}

void ConduitVideoPlaybackStream::OnVideoFrameRendered(
    const boost::rational<long long>& time, const FrameCompletion& done, const Guid& /*id*/,
    boost::shared_ptr<ferry::BinaryReference> buffer, long status) {
  boost::shared_ptr<VideoFrameData> picture;
  // A failed render still calls the completion, with a null picture.
  if (status == conduit::kStatusSuccess && buffer) {
    picture = boost::make_shared<PCVideoFrameData>(std::move(buffer));
  }
  done(picture, time);
}

}  // namespace orvplayer
