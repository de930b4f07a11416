// Audio that the host renders: one request for each frame of 32768 samples, four frames at a time.
// The worker loop makes the requests. A completion may come on any thread, in any order, inside the
// request or the cancel call, or after the source is gone.
#pragma once

#include <vector>

#include <boost/rational.hpp>
#include <boost/shared_ptr.hpp>

#include <conduit/renderers.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/scoped_audio_buffer.h>
#include <orvplayer/pipeline/sources/prefetch_source.h>

namespace orvplayer {

class ORVPLAYER_API ConduitAudioPrefetchSource : public AudioPrefetchSource {
 public:
  // `duration` is in seconds. Throws std::invalid_argument for a missing renderer, an empty layout
  // or a rate that is not positive.
  ConduitAudioPrefetchSource(boost::shared_ptr<conduit::AudioRenderer> renderer,
                             const conduit::AudioRenderOptions& options,
                             const boost::rational<long long>& duration);
  // Waits up to five seconds for the renderer to answer the requests that Stop cancelled.
  ~ConduitAudioPrefetchSource() override;

  void Start(long long frame, long long step) override;
  void Stop() override;
  void CancelRender(const orvcore::utility::Guid& id) override;
  void RecycleBuffer(AudioFrame* frame) override;
  long long GetNextFrame(AudioFrame** out) override;
  // Does nothing for a sequential renderer, which cannot go back.
  void RequestAgain(AudioFrame* frame) override;

  void OnAudioFrameRendered(AudioFrame* frame, const orvcore::utility::Guid& id,
                            boost::shared_ptr<ferry::BinaryReference> data, long status);

 private:
  void Request(AudioFrame* frame, long long number);
  void AskRenderer(AudioFrame* frame, const orvcore::utility::Guid& id);
  conduit::RenderCompletion MakeCompletion(AudioFrame* frame);
  void TakeAnswer(AudioFrame* frame, const orvcore::utility::Guid& id, const float* samples,
                  long status);

  // Set by the constructor.
  const boost::shared_ptr<conduit::AudioRenderer> mAudioRenderer;
  const orvmediatypes::RenderQuality mRenderQuality;
  const long long mSampleRate;
  std::vector<ScopedAudioBuffer> mFrameBuffers;  // The samples of each frame of the ring.
};

}  // namespace orvplayer
