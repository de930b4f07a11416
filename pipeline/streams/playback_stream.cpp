/*
 * Holds what a stream needs whatever its frame type: main thread signals, the handshake between
 * transport and prefetch loop, the clock and the place in the play list. A loop runs between
 * BeginLoop, which closes mFinishedGate, and EndLoop, which opens it; starting and synchronous
 * stopping wait on that gate, so runs do not overlap. Each new run raises mRun, which lets a late
 * ready signal be recognised. Tick moves position and play list index together, then reports a
 * loop's wrap.
 */
#include <orvplayer/pipeline/streams/playback_stream.h>

#include <mutex>
#include <utility>

#include <boost/make_shared.hpp>

namespace orvplayer {

using StreamPtr = boost::intrusive_ptr<PlaybackStream>;

PlaybackStream::PlaybackStream() : mCurrentPlayListRegion(boost::make_shared<PlayListRegion>()) {}

PlaybackStream::~PlaybackStream() = default;

// Signals

template <class... Args>
void PlaybackStream::Raise(Signal<Args...>& signal, Args... args) {
  // The captured pointer keeps the stream, and with it the member signal held by reference, alive
  // until the call has run. The arguments are copied, since the caller's may be gone by then.
  CallOnMainThread([self = StreamPtr(this), &signal, args...] { signal(self, args...); });
}

void PlaybackStream::Activate() { Raise(mStreamActivatedSignal); }
void PlaybackStream::Deactivate() { Raise(mStreamDeactivatedSignal); }
void PlaybackStream::BroadcastStreamReadySignal() { Raise(mStreamReadySignal); }
void PlaybackStream::BroadcastStoppedSignal() { Raise(mStoppedSignal); }
void PlaybackStream::SendAbortPlaybackSignal(long status) { Raise(mAbortPlaybackSignal, status); }

void PlaybackStream::SendStreamReadySignal() {
  // The run number is taken now and compared on the main thread: a signal sent in run 3 that
  // arrives after StartPrefetch has begun run 4 is dropped.
  CallOnMainThread([self = StreamPtr(this), run = mRun.load()] {
    if (self->mRun == run) self->mStreamReadySignal(self);
  });
}

void PlaybackStream::SetDuration(long long duration) {
  Raise(mStreamDurationChangedSignal, mDuration.exchange(duration), duration);
}

void PlaybackStream::SetEndTime(long long time) {
  Playable::SetEndTime(time);
  // Posting a signal allocates, so the device thread leaves it to the next other dispatcher.
  if (IsInsideDeviceCommand()) {
    mEndTimeSignalOwed = true;
  } else {
    Raise(mStreamEndTimeChangedSignal);
  }
}

bool PlaybackStream::DispatchCommandQueue() {
  const auto raiseOwedSignal = [this] {
    // The exchange clears the flag as it reads it, so several end time changes within one dispatch
    // raise one signal.
    if (mEndTimeSignalOwed.exchange(false)) Raise(mStreamEndTimeChangedSignal);
  };
  bool ranAny = false;
  try {
    ranAny = Playable::DispatchCommandQueue();
  } catch (...) {
    // A command that throws may follow one that changed the end time, so the owed signal goes out
    // before the exception does.
    raiseOwedSignal();
    throw;
  }
  raiseOwedSignal();
  return ranAny;
}

// A run

void PlaybackStream::StartPrefetch() {
  mActualStartTime = GetPosition();
  if (mPrefetchRunning) return;
  // Stop does not wait, so the previous loop may still be finishing. The flag is set last: until
  // then BeginLoop refuses. A thread between BeginLoop and EndLoop must not get here, as it would
  // wait for itself.
  WaitForLoopToEnd();
  ++mRun;
  mPrefetchRunning = true;
}

bool PlaybackStream::BeginLoop() {
  const std::lock_guard lock(mLoopMutex);
  if (!mPrefetchRunning || !mFinishedGate.IsOpen()) return false;
  mFinishedGate.Close();
  return true;
}

void PlaybackStream::EndLoop() {
  // Cleared before the gate opens; afterwards a waiting StartPrefetch may go on, and the old loop
  // would wipe the new run's flag.
  mStreamReady = false;
  mFinishedGate.Open();
}

void PlaybackStream::WaitForLoopToEnd() {
  {
    // A loop that found the stream running has closed the gate once it lets go of this.
    const std::lock_guard lock(mLoopMutex);
  }
  mFinishedGate.Wait(orvcore::threads::Gate::kWaitForever);
}

void PlaybackStream::Start() {
  MoveToFirstRegion();
  Playable::Start();
  Raise(mStartedSignal);
}

void PlaybackStream::Stop(bool clearPause) {
  mPrefetchRunning = false;
  mStreamReady = false;
  Playable::Stop(clearPause);
}

void PlaybackStream::StopSynchronous() {
  // Stop first, or a fresh loop could begin after the wait.
  Stop(true);
  WaitForLoopToEnd();
}

// The clock

Clock<long long> PlaybackStream::GetClock() const {
  return {mClock.mTimeScale, mClock.mSampleSize, mClock.mPosition, mClock.mTickCount};
}

void PlaybackStream::SetClock(const Clock<long long>& clock) {
  mClock.mTimeScale = clock.GetTimeScale();
  mClock.mSampleSize = clock.GetSampleSize();
  mClock.mPosition = clock.GetPosition();
  mClock.mTickCount = clock.GetTickCount();
}

long long PlaybackStream::GetCurrentFrame() const { return GetClock().GetCurrentFrame(); }

void PlaybackStream::SetPosition(long long position) {
  mPosition = position;
  mClock.mPosition = position;
  mClock.mTickCount = CurrentTick();
}

void PlaybackStream::Tick(long long frames, bool looping, long long loopBack, long long end,
                          float speed) {
  const long long before = GetPosition();
  const float ownSpeed = GetSpeed();
  SetPosition(mPlayListData.With([&](PlayListData& list) {
    unsigned long long index = 0;
    bool crossed = false;
    const long long position =
        WrapPlayListPosition(mPosition, frames, looping, loopBack, end, speed, list,
                             mCurrentPlayListItemIndex, index, crossed);
    mCurrentPlayListItemIndex = index;
    return position;
  }));

  // A wrap is a step in the stream's own direction that ends behind where it began. Across a turn
  // `speed` is already the player's new one while the stream's own is still the old: a step back
  // is then the turn itself, not a wrap.
  const long long after = GetPosition();
  // With a speed of 1, a step of 10 from 95 that lands on 5 is a wrap; a step of -10 from 95 to 85
  // is a turn.
  const bool wrapped = (ownSpeed > 0 && frames >= 0 && after < before) ||
                       (ownSpeed < 0 && frames <= 0 && after > before);
  if (wrapped && IsLooping()) Raise(mStreamLoopedBackSignal);
}

// The play list

void PlaybackStream::SetPlayListData(const PlayListData& data) {
  mPlayListData.Set(data);
  // Follows the new data, because the index is limited against the list in place.
  MoveToFirstRegion();
}

void PlaybackStream::MoveToFirstRegion() {
  mPlayListData.With([this](const PlayListData& list) {
    mCurrentPlayListItemIndex = list.LimitIndex(list.mCurrentRegion);
  });
}

PlayListRegion PlaybackStream::GetRegionAtClock() const {
  return mPlayListData.With([this](const PlayListData& list) {
    return list.GetRegion(static_cast<long long>(mCurrentPlayListItemIndex));
  });
}

bool PlaybackStream::IsClockInFinalPass() const {
  return mPlayListData.With([this](const PlayListData& list) {
    // Adding to the index, rather than subtracting from the size, keeps an empty list from
    // matching, so back() is not reached there.
    return mCurrentPlayListItemIndex + 1 == list.mRegions.size() &&
           !list.mRegions.back().HasPassesLeft();
  });
}

void PlaybackStream::SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) {
  // Null becomes a default region, so readers get a valid pointer, as they do from construction
  // on.
  mCurrentPlayListRegion.Set(region ? std::move(region) : boost::make_shared<PlayListRegion>());
}

boost::shared_ptr<PlayListRegion> PlaybackStream::GetCurrentPlayListRegion() const {
  return mCurrentPlayListRegion.Get();
}

void PlaybackStream::SetUpdateFunctionOnMainThread(const boost::function<void()>& function) {
  mUpdateFunction.Set(function);
}

boost::function<void()> PlaybackStream::GetUpdateFunctionOnMainThread() const {
  return mUpdateFunction.Get();
}

}  // namespace orvplayer
