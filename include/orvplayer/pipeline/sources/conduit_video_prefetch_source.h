// Video that the host renders: one request for each frame, a second and a half ahead. The worker
// loop makes the requests, and reports the source ready when its pre-roll ends. A completion may
// come on any thread, in any order, inside the request or the cancel call, or after the source is
// gone.
#pragma once

#include <vector>

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <conduit/renderers.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/sources/prefetch_source.h>

namespace orvplayer {

class ORVPLAYER_API ConduitVideoPrefetchSource : public PrefetchSource<VideoFrame*> {
 public:
  // Both durations are in seconds; the denominator of `frameDuration` becomes the time scale.
  // Throws std::invalid_argument for a missing renderer or a frame duration that is not positive.
  ConduitVideoPrefetchSource(boost::shared_ptr<conduit::VideoRenderer> renderer,
                             const boost::rational<long long>& frameDuration,
                             const boost::rational<long long>& duration);
  // Waits up to five seconds for the renderer to answer the requests that Stop cancelled.
  ~ConduitVideoPrefetchSource() override;

  // While looping, the last frame that the loop shows: one that begins at the end time never plays.
  long long GetEndFrame() const override;
  void TickFrameNumber(long long& frame, long long step) override;
  void Start(long long frame, long long step) override;
  void Stop() override;
  void CancelRender(const orvcore::utility::Guid& id) override;
  // The frame keeps its picture until its next request.
  void RecycleBuffer(VideoFrame* frame) override;
  // Forward play without looping ends with the last frame; after that this returns -1.
  long long GetNextFrame(VideoFrame** out) override;
  void RequestAgain(VideoFrame* frame) override;

  boost::shared_ptr<conduit::VideoRenderer> GetVideoRenderer() const { return mVideoRenderer; }

  void OnVideoFrameRendered(VideoFrame* frame, const orvcore::utility::Guid& id,
                            boost::shared_ptr<ferry::BinaryReference> data, long status);

 private:
  long long GetLastFrame() const;
  long long ContinuePastLastFrame(long long frame);
  bool BeginsAtRegionEnd(long long frame) const;
  void Request(VideoFrame* frame, long long number);
  void AskRenderer(VideoFrame* frame, const orvcore::utility::Guid& id);
  void NoteFrameQueued(long long number);

  // Set by the constructor.
  const boost::shared_ptr<conduit::VideoRenderer> mVideoRenderer;
  const long long mTimeScale;
  std::vector<VideoFrame> mFrames;
};

}  // namespace orvplayer
