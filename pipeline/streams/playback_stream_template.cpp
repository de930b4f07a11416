#include <orvplayer/pipeline/streams/playback_stream_template.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "pipeline/streams/prefetch_worker_loop.h"

namespace orvplayer {

template <class T>
PlaybackStreamTemplate<T>::PlaybackStreamTemplate()
    : mSourceReadyConnections(mLifeline.Bind(&PlaybackStreamTemplate::OnSourceReady)),
      mAbortPlaybackConnections(mLifeline.Bind(&PlaybackStreamTemplate::OnAbortPlayback)) {}

template <class T>
PlaybackStreamTemplate<T>::PlaybackStreamTemplate(long long timeScale, long long sampleSize,
                                                  const PrefetchSourceVector<T>& sources,
                                                  long long duration)
    : PlaybackStreamTemplate() {
  PlaybackStreamTemplate::Init(timeScale, sampleSize, sources, duration);
}

// The sources go first: until then their completions may open the pre-roll gate.
template <class T>
PlaybackStreamTemplate<T>::~PlaybackStreamTemplate() {
  mLifeline.Cut();
  mQueues.clear();
}

template <class T>
void PlaybackStreamTemplate<T>::Init(long long timeScale, long long sampleSize,
                                     long long duration) {
  SetClock({timeScale, sampleSize});
  mDuration = duration;
}

template <class T>
void PlaybackStreamTemplate<T>::Init(long long timeScale, long long sampleSize,
                                     const PrefetchSourceVector<T>& sources, long long duration) {
  Init(timeScale, sampleSize, duration);
  for (PrefetchSource<T>* source : sources) AddQueue(std::make_unique<PrefetchQueue<T>>(source));
}

template <class T>
void PlaybackStreamTemplate<T>::AddQueue(std::unique_ptr<PrefetchQueue<T>> queue) {
  PrefetchSource<T>* const source = queue->GetPrefetchSource();
  queue->GetQueue()->SetCurrentPlayListRegion(GetCurrentPlayListRegion());
  mQueues.push_back(std::move(queue));
  mSourceReadyConnections.Connect(source, source->GetSourceReadySignal());
  mAbortPlaybackConnections.Connect(source, source->GetAbortPlaybackSignal());
}

template <class T>
PrefetchQueue<T>* PlaybackStreamTemplate<T>::GetQueue(long index) const {
  const auto position = static_cast<std::size_t>(index);
  return position < mQueues.size() ? mQueues[position].get() : nullptr;
}

template <class T>
void PlaybackStreamTemplate<T>::OnAbortPlayback(PrefetchSource<T>* /*source*/, long status) {
  SendAbortPlaybackSignal(status);
}

// Transport

template <class T>
void PlaybackStreamTemplate<T>::Start() {
  mForceStepSizeOne = false;
  mDroppedFrameCount = 0;
  {
    const std::lock_guard lock(mDroppedFramesMutex);
    mDroppedFrameInfo.clear();
  }
  PlaybackStream::Start();
}

template <class T>
void PlaybackStreamTemplate<T>::Pause() {
  mPauseWaiting = true;
  mPreRollGate.Open();
  const std::lock_guard lock(mPrefetchMutex);
  if (!IsPaused()) mPauseTick = CurrentTick();
  Playable::Pause();
  mPauseWaiting = false;
}

// Before play goes on, so that no refill pass after it takes the pause for play. The pass of a
// reset may run during the pause and set a tick meanwhile.
template <class T>
void PlaybackStreamTemplate<T>::Unpause() {
  if (IsPaused()) {
    const unsigned long long now = CurrentTick();
    for (const auto& queue : mQueues) queue->LeaveOutPause(mPauseTick, now);
  }
  Playable::Unpause();
}

template <class T>
void PlaybackStreamTemplate<T>::Stop(bool clearPause) {
  PlaybackStream::Stop(clearPause);
  mPreRollGate.Open();
  mIdleWait.Signal();
}

template <class T>
void PlaybackStreamTemplate<T>::StartScrubbing() {
  Playable::StartScrubbing();
  for (const auto& queue : mQueues) queue->GetQueue()->SetScrubbing(true);
}

template <class T>
void PlaybackStreamTemplate<T>::StopScrubbing() {
  Playable::StopScrubbing();
  for (const auto& queue : mQueues) queue->GetQueue()->SetScrubbing(false);
  GiveLoopToSources();
  if (IsPlaying()) AttemptFullFrameRate();
}

template <class T>
void PlaybackStreamTemplate<T>::SetPosition(long long position) {
  PlaybackStream::SetPosition(position);
  if ((IsPlaying() || IsStartPending()) && !IsScrubbing()) AttemptFullFrameRate();
}

template <class T>
void PlaybackStreamTemplate<T>::SetSpeed(float speed) {
  constexpr double kFullFrameRateSpeed = 1.01;
  const bool turns = GetSpeed() * speed < 0;
  Playable::SetSpeed(speed);
  for (const auto& queue : mQueues) queue->SetSpeed(speed, GetPosition(), GetSampleSize());
  // A queue that takes every frame already holds what the new speed plays.
  const bool stepped =
      std::ranges::any_of(mQueues, [](const auto& queue) { return queue->GetStepSize() > 1; });
  const bool slower = std::abs(speed) <= kFullFrameRateSpeed && stepped;
  if ((slower || turns) && !IsScrubbing()) AttemptFullFrameRate();
}

template <class T>
void PlaybackStreamTemplate<T>::AttemptFullFrameRate() {
  if (mPrefetchCorrection) return;
  for (const auto& queue : mQueues) {
    mForceStepSizeOne = true;
    queue->MarkJump();
    MarkBehind(*queue);
  }
  mPreRollGate.Open();
}

template <class T>
void PlaybackStreamTemplate<T>::MarkBehind(PrefetchQueue<T>& queue) {
  queue.SetPrefetchBehind(1);
  mIdleWait.Signal();
}

// The play range

template <class T>
void PlaybackStreamTemplate<T>::SetStartTime(long long time) {
  Playable::SetStartTime(time);
  for (const auto& queue : mQueues) queue->SetStartTime(time, GetSampleSize());
}

template <class T>
void PlaybackStreamTemplate<T>::SetEndTime(long long time) {
  for (const auto& queue : mQueues) queue->SetEndTime(time, GetSampleSize());
  PlaybackStream::SetEndTime(time);
}

template <class T>
void PlaybackStreamTemplate<T>::SetLoopBackTime(long long time) {
  Playable::SetLoopBackTime(time);
  for (const auto& queue : mQueues) queue->SetLoopBackTime(time, GetSampleSize());
}

template <class T>
void PlaybackStreamTemplate<T>::SetLooping(bool looping) {
  const bool wasLooping = IsLooping();
  Playable::SetLooping(looping);
  // Play that leaves the loop needs the frames past its edge ahead of it, as a restart without
  // looping gives them. The range opens first: a window that went on from the loop's edge while
  // the range still ended there would have the source step over the frame after the edge.
  if (wasLooping && !looping) {
    for (const auto& queue : mQueues) GiveRangeToSource(*queue, 0, GetDuration());
  }
  GiveLoopToSources();
  for (const auto& queue : mQueues) queue->GetQueue()->SetLooping(looping);
}

template <class T>
void PlaybackStreamTemplate<T>::GiveRangeToSource(PrefetchQueue<T>& queue, long long loopBack,
                                                  long long end) {
  queue.SetEndTime(end, GetSampleSize());
  queue.SetLoopBackTime(loopBack, GetSampleSize());
}

// A restart without looping opens a source's range up to the whole media; a loop needs it back.
template <class T>
void PlaybackStreamTemplate<T>::GiveLoopToSources() {
  if (!LoopsMedia()) return;
  for (const auto& queue : mQueues) {
    GiveRangeToSource(*queue, GetLoopBackTime(), GetEndTime());
    queue->GetQueue()->SetLooping(true);
  }
}

// The play list

template <class T>
void PlaybackStreamTemplate<T>::SetPlayListData(const PlayListData& data) {
  PlaybackStream::SetPlayListData(data);
  for (const auto& queue : mQueues) queue->GetQueue()->SetPlayListData(data);
}

template <class T>
void PlaybackStreamTemplate<T>::ClearPlayListRegions() {
  if (IsPlaying()) {
    QueueCommand([this] { ClearPlayListRegionsInternal(); });
  } else {
    ClearPlayListRegionsInternal();
  }
}

template <class T>
void PlaybackStreamTemplate<T>::ClearPlayListRegionsInternal() {
  PlaybackStream::ClearPlayListRegions();
  for (const auto& queue : mQueues) queue->GetQueue()->ClearPlayListRegions();
}

template <class T>
void PlaybackStreamTemplate<T>::SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) {
  PlaybackStream::SetCurrentPlayListRegion(std::move(region));
  for (const auto& queue : mQueues) {
    queue->GetQueue()->SetCurrentPlayListRegion(GetCurrentPlayListRegion());
  }
}

// The consumer

template <class T>
bool PlaybackStreamTemplate<T>::GetFrameBuffer(long queue, long long frame, T* out) {
  const TriedLock streamLock(mStreamMutex);
  PrefetchQueue<T>* const handle = GetQueue(queue);
  if (!streamLock || !handle) return false;
  const bool restartIsDue =
      handle->GetPrefetchBehind() != 0 || handle->IsJumpPending() || mForceStepSizeOne;
  const PrefetchSource<T>& source = *handle->GetPrefetchSource();
  const auto readLock = handle->GetQueue()->TryLockForReading();
  if (!readLock || (source.IsAsync() && !source.IsReady())) return false;

  T buffer = nullptr;
  const bool found = handle->GetQueue()->GetFrameBuffer(frame, &buffer);
  if (found && buffer->HasFailed()) {
    PassOverFailedFrame(*handle, frame, buffer);
    return false;
  }
  if (found && out) *out = buffer;
  if (found && buffer->IsRendered()) {
    mLastFrameDelivered = frame;
    mDroppedFrameCount = 0;
    return true;
  }
  if (restartIsDue) return found;
  if (found || !IsNotPrefetched(*handle, frame)) {
    RecordDroppedFrame(*handle, frame, buffer);
    MarkBehind(*handle);
  }
  return false;
}

// A frame whose render has failed. The queue is not behind, so the frame is dropped without a
// restart, and counted as dropped once, however often the consumer polls for it.
template <class T>
void PlaybackStreamTemplate<T>::PassOverFailedFrame(const PrefetchQueue<T>& queue, long long frame,
                                                    T buffer) {
  if (mLastFrameDelivered.exchange(frame) == frame) return;
  RecordDroppedFrame(queue, frame, nullptr);
  ++buffer->mMisses;
}

// Whether `frame` is absent by design: the source stepped over it, or it lies outside the media.
template <class T>
bool PlaybackStreamTemplate<T>::IsNotPrefetched(const PrefetchQueue<T>& queue,
                                                long long frame) const {
  const long long lastQueued = queue.GetPrefetchSource()->GetLastFrameQueued();
  const float speed = GetSpeed();
  // After a seam the source's last queued frame may lie anywhere in the media, so it says nothing;
  // a frame within one step of the last delivered is then taken as stepped over.
  const bool withinStep = (IsLooping() || HasPlayListRegions()) && mLastFrameDelivered != kNone &&
                          frame != mLastFrameDelivered &&
                          std::abs(LimitTime(frame) - mLastFrameDelivered) < queue.GetStepSize();
  // Once the source has wrapped, the frames that it stepped over before the seam lie beyond the
  // last it queued. A rendered frame a step ahead of them tells that they were never asked for.
  const bool passed = queue.GetQueue()->HoldsRenderedFrameAhead(
      frame, std::max(kMaxGrownStep, queue.GetStepSize()));
  const bool steppedOver = (speed > 0 && frame < lastQueued) || (speed < 0 && frame > lastQueued) ||
                           withinStep || passed;
  const long long lastFrame = queue.FrameFromTime(LimitTime(GetDuration()) - 1, GetSampleSize());
  return steppedOver || frame < 0 || frame > lastFrame;
}

template <class T>
void PlaybackStreamTemplate<T>::RecordDroppedFrame(const PrefetchQueue<T>& queue, long long frame,
                                                   T buffer) {
  if (++mDroppedFrameCount >= mDropRateOnThisManyDroppedFrames) mDroppedFrameCount = 0;
  const float frameRate = static_cast<float>(GetTimeScale()) / static_cast<float>(GetSampleSize()) /
                          static_cast<float>(queue.GetStepSize());
  const std::lock_guard lock(mDroppedFramesMutex);
  mDroppedFrameInfo.push_back(
      {frame, frameRate, buffer ? SecondsSince(buffer->mRequestTick) : 0.0});
}

template <class T>
std::vector<DroppedFrameInfo> PlaybackStreamTemplate<T>::GetDroppedFrameInfo() const {
  const std::lock_guard lock(mDroppedFramesMutex);
  return mDroppedFrameInfo;
}

// Prefetch settings

// A host's own stream needs these three for its table of virtual functions, and a DLL does not
// export a template's inline members.
template <class T>
void PlaybackStreamTemplate<T>::PreRoll() {
  PlaybackStream::PreRoll();
}

template <class T>
bool PlaybackStreamTemplate<T>::FrameReady(T /*frame*/) {
  return true;
}

template <class T>
void PlaybackStreamTemplate<T>::SetPrefetchCorrection(bool on) {
  mPrefetchCorrection = on;
}

template <class T>
long long PlaybackStreamTemplate<T>::GetCurrentPrefetchFrame(PrefetchQueue<T>* queue) {
  return queue->FrameFromTime(GetPosition(), GetSampleSize());
}

template <class T>
void PlaybackStreamTemplate<T>::SetQueueFilled(PrefetchQueue<T>* queue) {
  if (!queue) return;
  queue->SetPrefetchBehind(0);
  mForceStepSizeOne = false;
}

template <class T>
void PlaybackStreamTemplate<T>::SetPrefetchStepSize(PrefetchQueue<T>* queue, long long step) {
  queue->SetStepSize(step);
}

template <class T>
void PlaybackStreamTemplate<T>::SetNumPrefetchFramesToFillForMediaReady(long count) {
  mNumPrefetchFramesToFill = count;
  for (const auto& queue : mQueues) queue->GetPrefetchSource()->SetBuffersToFillBeforeReady(count);
}

template <class T>
void PlaybackStreamTemplate<T>::SetPrefetchFramePurgeDistance(long long distance) {
  for (const auto& queue : mQueues) queue->GetQueue()->SetPurgeDistance(distance);
}

template <class T>
bool PlaybackStreamTemplate<T>::IsPaced(const PrefetchQueue<T>& queue) const {
  return queue.GetPrefetchSource()->IsAsync() && !mPrefetchCorrection;
}

template <class T>
double PlaybackStreamTemplate<T>::GetFramesPerSecond() const {
  return static_cast<double>(GetTimeScale()) / static_cast<double>(GetSampleSize());
}

template <class T>
double PlaybackStreamTemplate<T>::GetPlayingFrameRate() const {
  if (mQueues.empty()) return 0.0;
  return GetFramesPerSecond() / static_cast<double>(mQueues.front()->GetStepSize());
}

template class PlaybackStreamTemplate<AudioFrame*>;
template class PlaybackStreamTemplate<VideoFrame*>;

}  // namespace orvplayer
