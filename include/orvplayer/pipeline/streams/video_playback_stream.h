// The video of a player. While it plays, the player's display thread takes prefetched frames from
// it; otherwise the player asks it to render single frames. The threads are those of its bases.
#pragma once

#include <boost/function.hpp>
#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <conduit/renderers.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/video_frame_data.h>
#include <orvplayer/pipeline/streams/playback_stream_template.h>

namespace orvplayer {

class ORVPLAYER_API VideoPlaybackStream : public PlaybackStreamTemplate<VideoFrame*> {
 public:
  // Takes the picture, empty when the render failed, and the time that was asked for.
  using FrameCompletion =
      boost::function<void(boost::shared_ptr<VideoFrameData>, const boost::rational<long long>&)>;

  VideoPlaybackStream();
  // A frame lasts `sampleSize` units of 1 / `timeScale` second. Takes the sources over.
  VideoPlaybackStream(long long timeScale, long long sampleSize,
                      const PrefetchSourceVector<VideoFrame*>& sources, long long duration);
  ~VideoPlaybackStream() override;

  bool StartPrefetchForScrubbing() const override { return false; }

  // Whether the frame on show has to be rendered again after a stop.
  virtual bool UpdateFrameOnStopped() const { return false; }
  // Renders the frame at `time`, in seconds. This class renders nothing and never calls `done`.
  virtual void RenderFrame(const boost::rational<long long>& time, const FrameCompletion& done);

  // GetFrameBuffer on the first queue, safe against a restart. Empty unless the frame is rendered.
  boost::shared_ptr<VideoFrameData> GetPicture(long long frame);
};

// Video that the host renders. Single frames come from a renderer of their own.
class ORVPLAYER_API ConduitVideoPlaybackStream : public VideoPlaybackStream {
 public:
  ConduitVideoPlaybackStream();
  ConduitVideoPlaybackStream(long long timeScale, long long sampleSize,
                             const PrefetchSourceVector<VideoFrame*>& sources, long long duration,
                             boost::shared_ptr<conduit::VideoRenderer> renderer);
  ~ConduitVideoPlaybackStream() override;

  // True when the prefetched frames come from another renderer.
  bool UpdateFrameOnStopped() const override;
  // `done` runs on the renderer's thread, even after the stream is gone. Never without a renderer.
  void RenderFrame(const boost::rational<long long>& time, const FrameCompletion& done) override;

 private:
  static void OnVideoFrameRendered(const boost::rational<long long>& time,
                                   const FrameCompletion& done, const orvcore::utility::Guid& id,
                                   boost::shared_ptr<ferry::BinaryReference> buffer, long status);

  const boost::shared_ptr<conduit::VideoRenderer> mVideoRenderer;
};

}  // namespace orvplayer
