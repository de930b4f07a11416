/*
 * Tracks a frame through its asynchronous render: state 0 until SetRendered or SetFailed, and 0
 * again after Cancel, which leaves its own mark until Reset.
 */
#include <orvplayer/pipeline/frames/media_frame.h>

#include <orvcore/high_precision_time.h>
#include <orvplayer/pipeline/sync/elapsed_time.h>

namespace orvplayer {

void AsyncMediaFrame::Reset() {
  mState = 0;
  mCancelled = 0;
  mMisses = 0;
  mRequestId = {};
  mRequestTick = 0;
  mRenderSeconds = 0.0;
  mPosition = -1;
}

void AsyncMediaFrame::StartRenderTimer() {
  mRequestTick = orvcore::utility::HighPrecisionTime::GetTickCount();
}

void AsyncMediaFrame::StopRenderTimer() { mRenderSeconds = SecondsSince(mRequestTick); }

void AsyncMediaFrame::SetRendered() { mState = 1; }

void AsyncMediaFrame::SetFailed() { mState = 2; }

void AsyncMediaFrame::Cancel() {
  mCancelled = 1;
  mState = 0;
}

// Forgets the buffer without freeing it, so the block must be recycled first, as RecycleAudioFrame
// does.
void AudioFrame::Reset() {
  AsyncMediaFrame::Reset();
  mNumChannels = 0;
  mBufferBytes = 0;
  mBuffers = nullptr;
}

void VideoFrame::Reset() {
  AsyncMediaFrame::Reset();
  mData.reset();
}

}  // namespace orvplayer
