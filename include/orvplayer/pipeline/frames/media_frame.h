// The records that carry one prefetched frame from its source, through a queue, to its reader.
//
//   free --request--> requested --SetRendered--> rendered --Reset--> free
//                      '--SetFailed--> failed ----^  when a further request succeeds
//
// Any thread may use the atomics. The other fields belong to the source until SetRendered
// publishes them; a reader touches them only after it has seen IsRendered.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>

#include <orvcore/guid.h>
#include <orvplayer/export.h>
#include <orvplayer/pipeline/frames/video_frame_data.h>

namespace orvplayer {

// A frame is always destroyed through its concrete type.
struct ORVPLAYER_API AsyncMediaFrame {
  // Returns every field to its initial value. Frees no sample buffer.
  virtual void Reset();

  void StartRenderTimer();
  // Sets mRenderSeconds to the time since StartRenderTimer.
  void StopRenderTimer();

  // Declares the contents complete, so that queues hand the frame out.
  void SetRendered();
  // Declares that the renderer has answered without the media, so that nobody waits for it.
  void SetFailed();
  // Marks the frame cancelled and not rendered.
  void Cancel();

  bool IsRendered() const { return mState == 1; }
  bool HasFailed() const { return mState == 2; }
  bool IsAnswered() const { return mState != 0; }
  bool IsCancelled() const { return mCancelled != 0; }

  // Any thread.
  std::atomic<std::uint32_t> mState{0};      // 0: free or requested; 1: rendered; 2: failed.
  std::atomic<std::uint32_t> mCancelled{0};  // 1 from Cancel until the next Reset.
  std::atomic<std::uint32_t> mMisses{0};     // Reads that found it failed, since the last request.

  // Written by the source.
  orvcore::utility::Guid mRequestId;  // The only request whose completion may fill the frame.
  unsigned long long mRequestTick = 0;
  double mRenderSeconds = 0.0;
  long long mPosition = -1;  // The frame number held or awaited; -1 for none.
};

struct ORVPLAYER_API AudioFrame final : AsyncMediaFrame {
  void Reset() override;

  float** mBuffers = nullptr;  // One array a channel, owned by whoever attached them.
  long long mNumChannels = 0;
  unsigned long long mBufferBytes = 0;  // The size of mBuffers when it is a recycler block.
};

struct ORVPLAYER_API VideoFrame final : AsyncMediaFrame {
  void Reset() override;

  boost::shared_ptr<VideoFrameData> mData;
};

}  // namespace orvplayer
