/*
 * Holds what sources that read ahead of play have in common: choosing the next frame, marking ring
 * slots as held, tracking render requests and deciding when enough is rendered. A derived source
 * takes a slot, advances the position and begins a request, whose answer returns through
 * RunCompletion and SettleCompletion. Request state is guarded by mRenderLock and position updates
 * by mMutex. Ready and abort signals are gathered as reports while work runs and raised after it,
 * outside the render lock.
 */
#include <orvplayer/pipeline/sources/prefetch_source.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include <orvplayer/pipeline/sync/elapsed_time.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "pipeline/sync/scope_exit.h"

namespace orvplayer {
namespace {

using orvcore::utility::Guid;

// Bounds the wait in DetachFromRenderer, so a renderer that never answers cannot hold up
// destruction for ever.
constexpr long kCancelWaitMilliseconds = 5000;

double SecondsPerFrame(double seconds, std::uint32_t frames) {
  return frames == 0 ? 0.0 : seconds / frames;
}

}  // namespace

// Two seconds of buffers plus two spare, cut to a whole number and never below 8: a rate of 0
// gives 2, which is raised to 8.
int GetNumPrefetchBuffersForSampleRate(int rate) {
  constexpr int kMinBuffers = 8;
  constexpr float kSecondsAhead = 2.0F;
  constexpr float kSpareBuffers = 2.0F;
  const float buffers = static_cast<float>(rate) * kSecondsAhead / kSamplesPerAudioFrame;
  return std::max(kMinBuffers, static_cast<int>(buffers + kSpareBuffers));
}

// The signals are shared because a queued report holds them and may outlive the source.
template <class T>
PrefetchSource<T>::PrefetchSource()
    : mSourceReadySignal(std::make_shared<SourceReadySignal>()),
      mAbortPlaybackSignal(std::make_shared<AbortPlaybackSignal>()) {}

// A derived class whose frames are written by completions has to detach in its own destructor, as
// those frames are gone by now.
template <class T>
PrefetchSource<T>::~PrefetchSource() {
  mRenderLock.Cut();
}

template <class T>
void PrefetchSource<T>::Start(long long frame, long long step) {
  mRunning = true;
  for (auto* field : {&mStartFrame, &mNextFrame, &mFrameAtLastTick, &mStepSizeChangedFrame,
                      &mCurrentPlaybackFrame}) {
    *field = LimitTime(frame);
  }
  mStepSize = step;
  mLastFrameRead = kNone;
  mLastFrameQueued = kNone;
  ResetReadiness();
  mAverageRenderTime = 0.0;
  mRenderedFramesCounter = 0;
  mRenderTimerStart = 0;
  mPreRollStartTimeStamp = CurrentTick();
}

template <class T>
void PrefetchSource<T>::Stop() {
  mRunning = false;
  ResetReadiness();
}

// Which frame comes next

template <class T>
void PrefetchSource<T>::SetSpeed(float speed) {
  // Setting the same speed again leaves mPreviousSpeed at the last different one.
  if (speed != mSpeed) mPreviousSpeed = mSpeed.exchange(speed);
}

template <class T>
void PrefetchSource<T>::SetSpeed(float speed, long long frame) {
  SetSpeed(speed);
  // Negative only when the two speeds have opposite signs: 1 and -2 give -2. Going to or from 0
  // gives 0 and leaves the position alone.
  if (mSpeed * mPreviousSpeed < 0) {
    const std::lock_guard lock(mMutex);
    TickFrameNumber(frame, kTurnFrames);
    mNextFrame = frame;
  }
}

template <class T>
void PrefetchSource<T>::SetStepSize(long long step) {
  mStepSize = step;
  mStepSizeChangedFrame = GetNextFrameNumber();
}

template <class T>
void PrefetchSource<T>::UpdateFramePosition() {
  const std::lock_guard lock(mMutex);
  // Ticks a copy and stores it once, so a reader without mMutex does not see a number that is
  // still to be wrapped.
  long long frame = mNextFrame;
  mFrameAtLastTick = frame;
  TickFrameNumber(frame, mStepSize);
  mNextFrame = frame;
}

template <class T>
void PrefetchSource<T>::TickFrameNumber(long long& frame, long long step) {
  frame = LimitTime(frame) + (IsForward() ? LimitTime(step) : -LimitTime(step));
  // While a region leads, the loop range must not: a region may end where the range does.
  const bool regionLeads = TickAcrossRegions(frame) && IsForward();
  // In reverse WrapFrame still applies within a region, and keeps the frame from going below 0.
  frame = LimitTime(regionLeads ? frame : WrapFrame(frame));
}

template <class T>
long long PrefetchSource<T>::WrapFrame(long long frame) const {
  const long long end = GetEndFrame();
  const long long loopBack = GetLoopBackFrame();
  // Both ends belong to the loop. From 10 to 19 the length is 10, so forward 21 becomes 11 and
  // backward 9 becomes 19.
  const long long loopLength = end - loopBack + 1;
  if (IsForward()) return frame > end && IsLooping() ? frame - loopLength : frame;
  return frame < loopBack && IsLooping() ? frame + loopLength : std::max(frame, 0LL);
}

// Carries a frame past its region's end over to where play goes on. False without such a region.
template <class T>
bool PrefetchSource<T>::TickAcrossRegions(long long& frame) {
  if (!FollowsPlayList()) return false;
  const auto frameOf = [this](long long time) {
    return SourceFrameOfTime(time, GetSamplesPerFrame(), 1);
  };
  return mPlayListData.With([&](PlayListData& list) {
    if (mCurrentPlayListRegion >= list.mRegions.size()) return false;
    PlayListRegion& region = list.mRegions[mCurrentPlayListRegion];
    // The end frame still belongs to the region: with an end at 19, frame 20 gives 0 and lands on
    // the next start, and 21 gives 1 and lands one later.
    const long long overshoot = frame - frameOf(region.mEnd) - 1;
    if (overshoot < 0) return true;

    if (region.mLoopCount > 1) frame = frameOf(region.mStart) + overshoot;
    if (region.HasPassesLeft()) {
      ++region.mLoopsPlayed;
      return true;
    }
    // Cleared so that the region plays all its passes again if the list comes back to it.
    region.mLoopsPlayed = 0;
    mCurrentPlayListRegion = list.GetNextIndex(mCurrentPlayListRegion, IsLooping());
    // Past the last region the index stays outside the list, and later ticks return false, which
    // hands the frame back to WrapFrame.
    if (mCurrentPlayListRegion < list.mRegions.size()) {
      frame = frameOf(list.mRegions[mCurrentPlayListRegion].mStart) + overshoot;
    }
    return true;
  });
}

template <class T>
long long PrefetchSource<T>::GetDurationInFrames() const {
  // A part frame counts as one: 100 at 30 a frame gives 4.33, cut to 4. An exact multiple gets one
  // more as well, so 90 also gives 4.
  return TruncateTime(static_cast<double>(mDuration) / static_cast<double>(mSamplesPerFrame) + 1.0);
}

template <class T>
long long PrefetchSource<T>::GetPlayRangeInFrames() const {
  // The largest range, so that for a play list the buffer count alone decides in CheckReady.
  if (FollowsPlayList()) return kTimeLimit;
  if (IsLooping()) return std::abs(GetEndFrame() - GetLoopBackFrame());
  return std::abs((mSpeed < 0 ? 0 : GetEndFrame()) - GetStartFrame());
}

// The play list

template <class T>
void PrefetchSource<T>::SetPlaying(bool playing) {
  mPlayListData.With([this](const PlayListData& list) {
    mCurrentPlayListRegion = list.LimitIndex(list.mCurrentRegion);
  });
  mPlaying = playing;
}

template <class T>
void PrefetchSource<T>::SetPlayListData(const PlayListData& data) {
  // List and index change within one With, so that a tick does not use the new list with the old
  // index.
  mPlayListData.With([&](const PlayListData&) {
    mPlayListData.Set(data);
    mCurrentPlayListRegion = data.LimitIndex(data.mCurrentRegion);
  });
}

template <class T>
PlayListRegion PrefetchSource<T>::GetCurrentPlayListRegion() const {
  return mPlayListData.With([this](const PlayListData& list) {
    const bool inList = mCurrentPlayListRegion < list.mRegions.size();
    return inList ? list.mRegions[mCurrentPlayListRegion] : PlayListRegion();
  });
}

template <class T>
void PrefetchSource<T>::ResumePlayListAt(const PlayListRegion& region) {
  mPlayListData.With([&](PlayListData& list) {
    // An empty list has no element for the subscript below, whatever index LimitIndex returns.
    if (list.mRegions.empty()) return;
    // The source runs ahead of play, so it may have counted passes that were never played.
    for (PlayListRegion& each : list.mRegions) each.mLoopsPlayed = 0;
    mCurrentPlayListRegion = list.LimitIndex(region.mId);
    list.mRegions[mCurrentPlayListRegion].mLoopsPlayed = region.mLoopsPlayed;
  });
}

template <class T>
void PrefetchSource<T>::SkipToLastPass() {
  mPlayListData.With([this](PlayListData& list) {
    if (mCurrentPlayListRegion >= list.mRegions.size()) return;
    PlayListRegion& region = list.mRegions[mCurrentPlayListRegion];
    // With a loop count of 3 this sets 2, so the next crossing of the region's end moves on.
    if (region.HasPassesLeft()) region.mLoopsPlayed = region.mLoopCount - 1;
  });
}

// The ring

template <class T>
void PrefetchSource<T>::SetRingSize(long size) {
  // Must come before SetNumBuffers, which limits the count to this size: growing from 3 to 4 the
  // other way round would stay at 3.
  mHeldFrames.assign(static_cast<std::size_t>(size), false);
  SetNumBuffers(size);
}

template <class T>
void PrefetchSource<T>::SetNumBuffers(long count) {
  if (!mHeldFrames.empty()) count = std::min(count, static_cast<long>(mHeldFrames.size()));
  mNumBuffers = static_cast<std::int32_t>(std::max(count, 0L));
  // Replaces an earlier SetBuffersToFillBeforeReady, so that has to be called afterwards.
  mBuffersToFillBeforeReady = mNumBuffers.load();
}

template <class T>
T PrefetchSource<T>::TakeFreeFrame(T ring) {
  // Tries each slot once, starting after the last one tried, and gives null when all are held. An
  // empty ring never reaches the modulo.
  for (std::size_t tried = 0; tried < mHeldFrames.size(); ++tried) {
    const std::size_t index = std::exchange(mFrameIndex, (mFrameIndex + 1) % mHeldFrames.size());
    if (!mHeldFrames[index]) {
      mHeldFrames[index] = true;
      return ring + index;
    }
  }
  return nullptr;
}

template <class T>
void PrefetchSource<T>::ReleaseFrame(T ring, T frame) {
  for (std::size_t index = 0; index < mHeldFrames.size(); ++index) {
    if (ring + index == frame) mHeldFrames[index] = false;
  }
}

template <class T>
void PrefetchSource<T>::ReleaseAllFrames() {
  // Clears only the marks. Requests and contents are dealt with by CancelFrames, which the derived
  // Start calls first.
  std::fill(mHeldFrames.begin(), mHeldFrames.end(), false);
}

// Requests

template <class T>
bool PrefetchSource<T>::HasLiveRequest(T frame) {
  return !frame->mRequestId.IsEmpty() && !frame->IsRendered() && !frame->IsCancelled();
}

// Call under the render lock. The new id makes a late answer to the frame's earlier request count
// as stale.
template <class T>
Guid PrefetchSource<T>::BeginRequest(T frame, long long position) {
  frame->Reset();
  frame->mPosition = position;
  frame->mRequestId = Guid::CreateUnique();
  frame->StartRenderTimer();
  return frame->mRequestId;
}

template <class T>
Guid PrefetchSource<T>::RenewRequest(T frame) {
  const std::lock_guard lock(mRenderLock.GetMutex());
  // Only a failed frame with no request under way is asked for again. An empty id tells the caller
  // to do nothing.
  if (!frame->HasFailed() || HasLiveRequest(frame)) return {};
  frame->mMisses = 0;
  frame->mRequestId = Guid::CreateUnique();
  frame->StartRenderTimer();
  return frame->mRequestId;
}

template <class T>
void PrefetchSource<T>::RunCompletion(const Lifeline<PrefetchSource>& renderLock,
                                      const boost::function<void()>& work) {
  Reports reports;
  // Once the lifeline is cut the work is not run, and no reports come back.
  renderLock.Visit([&](PrefetchSource& source) { reports = source.HoldReportsDuring(work); });
  for (const auto& raise : reports) MainThread::CallFunction(raise);
}

template <class T>
bool PrefetchSource<T>::SettleCompletion(T frame, const Guid& id, long status, bool hasData) {
  const bool isCurrent = !id.IsEmpty() && frame->mRequestId == id;
  const bool isAwaited = isCurrent && !frame->IsCancelled();
  // Clearing the id makes a second answer to the same request stale.
  if (isCurrent) frame->mRequestId = Guid();
  if (isAwaited && status == conduit::kStatusSuccess && !hasData) status = kStatusNoData;
  if (isAwaited && status != conduit::kStatusSuccess) frame->SetFailed();

  // A cancelled answer counts even when its id no longer matches, as the frame may have begun
  // another request meanwhile.
  if (isCurrent || status == conduit::kStatusCancelled) {
    mCancelledFrames.erase(frame);
    if (mCancelledFrames.empty()) mCancelGate.Open();
  }
  if (status != conduit::kStatusSuccess && status != conduit::kStatusCancelled && IsPlaying()) {
    SendAbortPlaybackSignal(status);
  }
  return isAwaited;
}

template <class T>
void PrefetchSource<T>::CancelFrames(bool reset, T frames) {
  if (!mAsync) return;
  std::vector<Guid> requests;
  std::vector<boost::shared_ptr<VideoFrameData>> pictures;  // Go back to the host outside the lock.
  {
    const std::lock_guard lock(mRenderLock.GetMutex());
    // A source that never set a ring size has no held marks, so its length comes from mNumBuffers.
    const auto ringSize = std::max(mHeldFrames.size(), static_cast<std::size_t>(mNumBuffers));
    for (auto& frame : std::span(frames, ringSize)) {
      if (HasLiveRequest(&frame)) {
        requests.push_back(frame.mRequestId);
        // Marked before the renderer is told, so an answer that arrives during CancelRender is no
        // longer awaited.
        frame.Cancel();
        mCancelledFrames.insert(&frame);
      }
      if (!reset) continue;
      if constexpr (std::is_same_v<T, VideoFrame*>) pictures.push_back(std::move(frame.mData));
      frame.Reset();
    }
    // After a reset the old ids match no frame, so there is nothing left to wait for and the gate
    // opens.
    if (reset) mCancelledFrames.clear();
    mCancelledFrames.empty() ? mCancelGate.Open() : mCancelGate.Close();
  }
  // Outside the lock: a renderer may be completing on another thread under a lock of its own.
  for (const Guid& id : requests) CancelRender(id);
}

template <class T>
void PrefetchSource<T>::DetachFromRenderer() {
  // Waits before cutting, because the answers that open the gate arrive through the same lifeline.
  mCancelGate.Wait(kCancelWaitMilliseconds);
  mRenderLock.Cut();
}

// Readiness

template <class T>
void PrefetchSource<T>::ResetReadiness() {
  const std::lock_guard lock(mRenderLock.GetMutex());
  // Ready reports still queued from the run before carry the old number and are dropped when they
  // are raised.
  ++mRun;
  mReady = false;
  mRenderedCount = 0;
  mRendersExpected.reset();
}

template <class T>
void PrefetchSource<T>::SetBuffersToFillBeforeReady(long count) {
  mBuffersToFillBeforeReady = count > 0 ? static_cast<std::int32_t>(count) : mNumBuffers.load();
}

template <class T>
void PrefetchSource<T>::CheckReady() {
  // A short range needs fewer renders than the ring holds: with 8 buffers and a range of 3, the
  // third answer makes the source ready.
  const long long needed = std::min<long long>(GetBuffersToFillBeforeReady(),
                                               mRendersExpected.value_or(GetPlayRangeInFrames()));
  if (mRenderedCount >= needed) SendSourceReadySignal();
}

template <class T>
void PrefetchSource<T>::CheckReportedReady() {
  // Does nothing until ReportReadyAfter has given a count, so filled buffers alone do not make
  // such a source ready.
  if (mRendersExpected) CheckReady();
}

template <class T>
void PrefetchSource<T>::ReportReadyAfter(long count) {
  {
    const std::lock_guard lock(mRenderLock.GetMutex());
    mRendersExpected = count;
    // If the count is not reached yet, a later completion finds it through CheckReportedReady. The
    // exchange keeps a source that is already ready from signalling again here.
    if (mRenderedCount < count || mReady.exchange(true)) return;
  }
  SendSourceReadySignal();
}

template <class T>
void PrefetchSource<T>::SetPreRollParameters(orvcore::threads::Gate* gate, long long target) {
  // The gate is opened under this same lock, so once this call returns the previous gate is no
  // longer used. A null gate turns the notice off.
  const std::lock_guard lock(mRenderLock.GetMutex());
  mPreRollGate = gate;
  mPreRollTarget = target;
}

template <class T>
void PrefetchSource<T>::CheckPreRollNotify(long count) {
  // The video completion already holds this mutex when it calls here, so the mutex has to be
  // recursive.
  const std::lock_guard lock(mRenderLock.GetMutex());
  if (mPreRollGate && count >= mPreRollTarget) mPreRollGate->Open();
}

template <class T>
void PrefetchSource<T>::StartRenderTimer() {
  const unsigned long long now = CurrentTick();
  // Closes one interval and opens the next: 10 frames in 0.5 seconds give 0.05.
  // TakeRenderTimerSnapShot reads the same values without restarting them.
  mAverageRenderTime = SecondsPerFrame(SecondsBetween(mRenderTimerStart.exchange(now), now),
                                       mRenderedFramesCounter.exchange(0));
}

template <class T>
void PrefetchSource<T>::TakeRenderTimerSnapShot(long& count, double& seconds) {
  const std::uint32_t frames = mRenderedFramesCounter;
  count = static_cast<long>(frames);
  seconds = SecondsSince(mRenderTimerStart);
  mAverageRenderTime = SecondsPerFrame(seconds, frames);
}

// Signals

template <class T>
void PrefetchSource<T>::SendSourceReadySignal() {
  mReady = true;
  // The report may run after the source has gone or restarted, so it checks both first. The signal
  // is raised after Visit, to keep its slots from running inside it.
  Report([lifeline = mRenderLock, signal = mSourceReadySignal, run = mRun.load()] {
    PrefetchSource* sender = nullptr;
    lifeline.Visit(
        [&](PrefetchSource& source) { sender = source.mRun == run ? &source : nullptr; });
    if (sender) (*signal)(sender);
  });
}

template <class T>
void PrefetchSource<T>::SendAbortPlaybackSignal(long status) {
  Report([lifeline = mRenderLock, signal = mAbortPlaybackSignal, status] {
    PrefetchSource* sender = nullptr;
    lifeline.Visit([&](PrefetchSource& source) { sender = &source; });
    if (sender) (*signal)(sender, status);
  });
}

template <class T>
void PrefetchSource<T>::Report(const boost::function<void()>& raise) {
  // With no other holder the report goes out as soon as this returns, otherwise the last holder
  // takes it along.
  PostponeSignalsDuring([&] {
    const std::lock_guard lock(mRenderLock.GetMutex());
    mHeldReports.push_back(raise);
  });
}

template <class T>
void PrefetchSource<T>::PostponeSignalsDuring(const boost::function<void()>& work) {
  for (const auto& raise : HoldReportsDuring(work)) MainThread::CallFunction(raise);
}

// The last holder gets the reports, and makes them without the render lock: on the main thread a
// signal is raised at once, and its slots may stop the stream and wait for the worker loop.
template <class T>
auto PrefetchSource<T>::HoldReportsDuring(const boost::function<void()>& work) -> Reports {
  {
    ++mNumReportHolders;
    // Counts down even if the work throws, and before the test below, so that a holder does not
    // count itself.
    const ScopeExit leave([this] { --mNumReportHolders; });
    work();
  }
  const std::lock_guard lock(mRenderLock.GetMutex());
  // With one call nested in another, the inner still sees a count of 1 and returns nothing, and
  // the outer returns the reports of both.
  return mNumReportHolders == 0 ? std::exchange(mHeldReports, {}) : Reports();
}

// The member templates are defined in this source file, so a further frame type needs its own line
// here to link.
template class PrefetchSource<AudioFrame*>;
template class PrefetchSource<VideoFrame*>;

AudioPrefetchSource::~AudioPrefetchSource() = default;

}  // namespace orvplayer
