#include <orvplayer/pipeline/queues/stream_prefetch_queue.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>
#include <type_traits>
#include <vector>

namespace orvplayer {
namespace {

// One read may cross a frame border, or a seam with a border on either side of it.
constexpr long long kFramesAtBorder = 2;
constexpr long long kFramesAtSeam = 4;

// A source takes a speed of 0, and NaN, for reverse play, so those become forward at speed 1.
float SpeedForSource(float speed) { return speed < 0 || speed > 0 ? speed : 1.0F; }

template <class Slot>
bool IsRendered(const Slot& slot) {
  return slot.second && slot.second->IsRendered();
}

template <class Slot>
bool IsOutstanding(const Slot& slot) {
  return !slot.second->IsAnswered() && !slot.second->IsCancelled();
}

// How many frames play takes from `from` to `to`, round a seam from `last` back to `first` when
// both lie in between; 0 or less when `to` lies behind.
long long FramesAhead(long long from, long long to, bool reversed,
                      std::optional<std::pair<long long, long long>> seam) {
  const long long ahead = reversed ? from - to : to - from;
  if (!seam || ahead > 0) return ahead;
  const auto [first, last] = *seam;
  const bool inside = first <= from && from <= last && first <= to && to <= last;
  return inside ? ahead + (last - first + 1) : ahead;
}

// Whether play has gone back from `from` to `to`, rather than on round the seam.
bool StepsBack(long long from, long long to, bool reversed,
               std::optional<std::pair<long long, long long>> seam) {
  const long long back = reversed ? to - from : from - to;
  if (back <= 0) return false;
  const long long ahead = FramesAhead(from, to, reversed, seam);
  return ahead <= 0 || ahead > back;
}

}  // namespace

template <class T>
StreamPrefetchQueue<T>::StreamPrefetchQueue(PrefetchSource<T>* source)
    : mSource(source),
      mSize(static_cast<std::int32_t>(source->GetNumPrefetchBuffers())),
      mWindow(static_cast<std::size_t>(mSize)),
      mRecycleQueue(mSize) {}

template <class T>
StreamPrefetchQueue<T>::~StreamPrefetchQueue() {
  RecycleAllBuffers(true);
}

template <class T>
void StreamPrefetchQueue<T>::SetSpeed(float speed, long long frame) {
  if (speed == mSpeed) return;
  mSpeedChangeFrame = frame;
  mLastSpeed = mSpeed.exchange(speed);
  // Only the producer turns a running source, or the two could leave it facing the wrong way.
  // A stopped source needs no place to turn at: the queue's start gives it one. Turning it here
  // would take its lock, and this may run on the device thread.
  const bool sameDirection = (speed < 0) == (mLastSpeed < 0) && !IsTurning();
  if (!mRunning || sameDirection) mSource->SetSpeed(SpeedForSource(speed));
}

template <class T>
auto StreamPrefetchQueue<T>::GetLoop() const -> std::optional<Loop> {
  if (!IsLooping()) return std::nullopt;
  return Loop{GetLoopBackFrame(), GetEndFrame()};
}

// A region ends as a loop does, on the frame that its end time falls in.
template <class T>
std::optional<std::pair<long long, long long>> StreamPrefetchQueue<T>::GetSeam() const {
  if (!mSource->FollowsPlayList()) {
    const auto loop = GetLoop();
    if (!loop) return std::nullopt;
    return std::pair(loop->mFirstFrame, loop->mLastFrame);
  }
  const auto region = GetLeadingRegion();
  if (!region || !region->HasPassesLeft()) return std::nullopt;
  return std::pair(FrameOf(region->mStart), FrameOf(region->mEnd));
}

template <class T>
long long StreamPrefetchQueue<T>::FrameOf(long long time) const {
  return SourceFrameOfTime(time, GetSamplesPerFrame(), 1);
}

// A repeating region of audio is rendered once and kept for all its passes, if that leaves room for
// what follows it. Video is rendered for every pass, so that its pacing sees frames come and go.
template <class T>
bool StreamPrefetchQueue<T>::ReplaysFromWindow(const PlayListRegion& region) const {
  return std::is_same_v<T, AudioFrame*> && region.mLoopCount > 1 &&
         FrameOf(region.mEnd) - FrameOf(region.mStart) + kFramesAtBorder < mSize;
}

// How many frames behind `frame` the window can hold and still have those that a read may touch.
template <class T>
long long StreamPrefetchQueue<T>::GetRoomBehind(long long frame) const {
  const bool nearsSeam =
      IsLooping() && (mSpeed < 0 ? frame <= GetLoopBackFrame() + 1 : frame >= GetEndFrame() - 1);
  return std::max(mSize - (nearsSeam ? kFramesAtSeam : kFramesAtBorder), 0LL);
}

template <class T>
std::optional<PlayListRegion> StreamPrefetchQueue<T>::GetLeadingRegion() const {
  if (!mCurrentRegion || !mSource->FollowsPlayList()) return std::nullopt;
  return LoadLiveRegion(*mCurrentRegion);
}

// Starting and stopping

template <class T>
void StreamPrefetchQueue<T>::Start(long long frame, long long step, bool looping, bool playing) {
  mReady = false;
  SetLooping(looping);
  SetPlaying(playing);
  // The source resets its frames as it starts, so the consumer must have let go of them by then.
  Clear();

  const float speed = mSpeed;
  mReversed = speed < 0;
  mLoop = GetLoop();
  mFrameAtStart = std::max(LimitTime(frame), 0LL);
  const long long firstFrame = PrepareStart(mFrameAtStart);
  mSource->SetSpeed(SpeedForSource(speed));
  mSource->Start(firstFrame, step);
  mRunning = true;
}

// Returns the first frame to produce for play from `frame`.
template <class T>
long long StreamPrefetchQueue<T>::PrepareStart(long long frame) {
  if (HasPlayListRegions()) mPrePadMedia = false;
  if (mPrePadMedia) return PrePad(frame);

  const std::lock_guard lock(mMutex);
  if (const auto region = GetLeadingRegion(); region && region->mStart != kNone) {
    mSource->ResumePlayListAt(*region);
    if (ReplaysFromWindow(*region)) frame = std::clamp(FrameOf(region->mStart), 0LL, frame);
  }
  mFrameToFlush = frame;
  mLastFrameRead = frame;
  return frame;
}

// Starts behind the play head. Inside a loop, what lies behind its first frame is its last.
template <class T>
long long StreamPrefetchQueue<T>::PrePad(long long frame) {
  const long long distance = std::clamp<long long>(mPurgeDistance, 0, GetRoomBehind(frame));
  const long long first = mReversed ? frame + distance : frame - distance;
  if (mLoop) {
    const auto [loopBack, end] = *mLoop;
    const long long length = end - loopBack + 1;
    if (!mReversed && first < loopBack && frame >= loopBack) {
      mFrameToFlush = frame > 0 ? frame - 1 : end;
      return std::max(first + length, 0LL);
    }
    if (first > end) {
      mFrameToFlush = frame < end ? frame + 1 : loopBack;
      return std::max(first - length > end ? loopBack : first - length, 0LL);
    }
  }
  mFrameToFlush = std::max(first, 0LL);
  return mFrameToFlush;
}

template <class T>
void StreamPrefetchQueue<T>::Stop() {
  mReady = false;
  mSource->Stop();
  mRunning = false;
}

template <class T>
void StreamPrefetchQueue<T>::Clear() {
  RecycleAllBuffers(true);
  mAwaitsFirstFrame = true;
  mLastFrameRead = kNone;
  mSpeedChanged = false;
  mSpeedChangeFrame = kNone;
}

template <class T>
void StreamPrefetchQueue<T>::RecycleAllBuffers(bool /*clearRecycleQueue*/) {
  const std::lock_guard lock(mMutex);
  DispatchRecycleBufferQueue();
  mWindow.ForgetLoan();
  for (const Slot& slot : mWindow.TakeAll()) mSource->RecycleBuffer(slot.second);
}

// The producer

template <class T>
void StreamPrefetchQueue<T>::DispatchRecycleBufferQueue() {
  for (T buffer = nullptr; mRecycleQueue.Pop(buffer);) mSource->RecycleBuffer(buffer);
}

template <class T>
void StreamPrefetchQueue<T>::RetryFailedFrames(std::uint32_t misses) {
  for (std::size_t place = 0; place < static_cast<std::size_t>(mSize); ++place) {
    const T buffer = mWindow.At(place).second;
    if (buffer && buffer->mMisses >= misses) mSource->RequestAgain(buffer);
  }
}

template <class T>
long long StreamPrefetchQueue<T>::ProcessFrame() {
  if (!mRunning || !FollowChanges() || mWindow.IsFull()) return kNone;
  if (ReplaysFromWindow(mSource->GetCurrentPlayListRegion())) mSource->SkipToLastPass();
  if (MaySkipNextFrame()) {
    mSource->UpdateFramePosition();
    return kNone;
  }
  if (!MakeRoom()) return kNone;

  // A frame may be rendered before it is in the window, and play must not start in between.
  long long frame = kNone;
  mSource->PostponeSignalsDuring([&] { frame = AddNextFrame(); });
  return frame;
}

template <class T>
long long StreamPrefetchQueue<T>::AddNextFrame() {
  T buffer = nullptr;
  const long long frame = mSource->GetNextFrame(&buffer);
  if (frame < 0) return frame;
  if (std::exchange(mAwaitsFirstFrame, false)) {
    mFrameToFlush = frame;
    mLastFrameRead = kNone;
  }
  mWindow.Push({frame, buffer});
  return frame;
}

// Brings the window into line with the direction and the loop. False while a turn waits for the
// consumer, whose next lookup tells where play turns.
template <class T>
bool StreamPrefetchQueue<T>::FollowChanges() {
  if (IsTurning() && !mSpeedChanged) return false;

  const std::optional<Loop> loop = GetLoop();
  const std::optional<Loop> old = std::exchange(mLoop, loop);
  // A loop that replays from the window leaves its frames in no particular order.
  const bool replayed = old && old->mLastFrame - old->mFirstFrame < mSize;
  if (mSpeedChanged) {
    const std::lock_guard lock(mMutex);
    // Play may have turned back while the producer waited for the lock.
    if (const float speed = mSpeed; mSpeedChanged.exchange(false) && (speed < 0) != mReversed) {
      mSource->SetSpeed(SpeedForSource(speed), mSpeedChangeFrame);
      mReversed = speed < 0;
    }
    Rebase();
  } else if (old != loop && (replayed || !ContinueWindowInOrder())) {
    RebaseAroundConsumer();
  }
  return true;
}

// When the pending frames still follow one another, only the source has to go on from the newest.
template <class T>
bool StreamPrefetchQueue<T>::ContinueWindowInOrder() {
  if (mSource->FollowsPlayList() || mAwaitsFirstFrame) return true;
  const auto reading = mWindow.LocatePending(mLastFrameRead);
  if (!reading) return false;
  long long next = mWindow.At(*reading).first;
  for (std::size_t place = *reading; place < mWindow.End(); ++place) {
    if (next == kNone || mWindow.At(place).first != next) return false;
    mSource->TickFrameNumber(next, mSource->GetStepSize());
  }
  mSource->SetNextFrameNumber(next);
  return true;
}

// Keeps the frames that play will now reach, in that order, and lets the source go on from the
// first that is missing. The consumer must be locked out.
template <class T>
void StreamPrefetchQueue<T>::Rebase() {
  if (mSource->FollowsPlayList()) return;
  const Rebasing plan = PlanRebase();
  PutInPlace(plan);
  GoOnAfter(plan);
}

// The same while the consumer reads on from the window as it is: it is locked out only while the
// new order goes in, which is a few stores, and never while the order is worked out. A device
// thread that found the lock busy would lose its block.
template <class T>
void StreamPrefetchQueue<T>::RebaseAroundConsumer() {
  if (mSource->FollowsPlayList()) return;
  Rebasing plan = PlanRebase();
  while (!PutInPlaceUnlessReadOn(plan)) plan = PlanRebase();
  GoOnAfter(plan);
}

template <class T>
auto StreamPrefetchQueue<T>::PlanRebase() const -> Rebasing {
  Rebasing plan{mWindow.Begin(), mLastFrameRead, {}, mWindow.Peek(), kNone};
  const auto keep = [&](long long frame) {
    const auto found = std::ranges::find(plan.mSpare, frame, &Slot::first);
    if (found == plan.mSpare.end()) return false;
    plan.mKept.push_back(*found);
    plan.mSpare.erase(found);
    return true;
  };

  long long next = plan.mLastRead != kNone ? plan.mLastRead : mFrameAtStart;
  if (mPurgeDistance > 1) keep(mReversed ? next + 1 : next - 1);
  while (keep(next)) mSource->TickFrameNumber(next, mSource->GetStepSize());
  plan.mNext = next;
  return plan;
}

// A plan holds only while the consumer has neither read another frame nor purged one since.
template <class T>
bool StreamPrefetchQueue<T>::PutInPlaceUnlessReadOn(const Rebasing& plan) {
  const std::lock_guard lock(mMutex);
  const bool holds = plan.mBegin == mWindow.Begin() && plan.mLastRead == mLastFrameRead;
  if (holds) PutInPlace(plan);
  return holds;
}

template <class T>
void StreamPrefetchQueue<T>::PutInPlace(const Rebasing& plan) {
  mWindow.Refill(plan.mKept);
  mFrameToFlush = mWindow.Begin() < mWindow.End() ? mWindow.At(mWindow.Begin()).first : plan.mNext;
}

template <class T>
void StreamPrefetchQueue<T>::GoOnAfter(const Rebasing& plan) {
  mSource->SetNextFrameNumber(plan.mNext);
  for (const Slot& slot : plan.mSpare) mSource->RecycleBuffer(slot.second);
}

// A play list may come back to a frame after it has been purged, so with one a frame is produced
// again unless it is the newest. Audio never reads a frame that begins where its region ends.
template <class T>
bool StreamPrefetchQueue<T>::MaySkipNextFrame() const {
  const long long next = mSource->GetNextFrameNumber();
  const bool isNewest =
      mWindow.End() > 0 && next >= 0 && mWindow.At(mWindow.End() - 1).first == next;
  if (!mSource->FollowsPlayList()) {
    return isNewest || (HoldsAnsweredFrame(next) && (mWindow.LocatePending(next) || HoldsLoop()));
  }
  const PlayListRegion region = mSource->GetCurrentPlayListRegion();
  const bool isUnused = region.mEnd > 0 && next > FrameOf(region.mEnd - 1);
  return std::is_same_v<T, AudioFrame*> && (isNewest || isUnused);
}

template <class T>
bool StreamPrefetchQueue<T>::HoldsAnsweredFrame(long long frame) const {
  return mWindow.CountIf([&](const Slot& slot) {
    return slot.first == frame && slot.second->IsAnswered();
  }) > 0;
}

// Whether the window holds every frame of the loop, from its first frame round to that frame again.
// Only then may the producer skip a frame that it holds already: it then fills no slot, so a
// released frame that the loop comes back to is never taken back.
template <class T>
bool StreamPrefetchQueue<T>::HoldsLoop() const {
  if (!mLoop) return false;
  long long frame = mLoop->mFirstFrame;
  for (long held = 0; held < mSize && mWindow.Locate(frame); ++held) {
    mSource->TickFrameNumber(frame, 1);
    if (frame == mLoop->mFirstFrame) return true;
  }
  return false;
}

template <class T>
bool StreamPrefetchQueue<T>::MakeRoom() {
  DispatchRecycleBufferQueue();
  const std::optional<T> kept = mWindow.TakeBackNext();
  if (kept && *kept) mSource->RecycleBuffer(*kept);
  return kept.has_value();
}

// The consumer

template <class T>
bool StreamPrefetchQueue<T>::GetFrameBuffer(long long frame, T* out) {
  const auto lock = TryLockForReading();
  if (!lock) return false;
  const long long lastRead = mLastFrameRead;
  const bool found = GetFrameBuffer(frame, out, false);
  MoveOnTo(frame, lastRead);
  return found;
}

template <class T>
bool StreamPrefetchQueue<T>::GetFrameBuffer(long long frame, T* out, bool purge) {
  const auto lock = TryLockForReading();
  if (!lock) return false;
  if (purge && !out) {
    if (frame < 0 || mWindow.Begin() == mWindow.End()) return false;
    const std::size_t last = mWindow.LocatePending(frame).value_or(mWindow.Begin());
    while (mWindow.Begin() <= last) PurgeOldest();
  } else {
    const T buffer = LookUp(frame);
    if (!buffer) return false;
    if (out) *out = buffer;
    if (out && purge) ReleaseThrough(frame);
  }
  mLastFrameRead = frame;
  return true;
}

// Gives up every frame up to `frame`, whose buffer the consumer has just borrowed. That one stays
// in its slot, where the loan keeps the producer from taking it back until the next lookup.
template <class T>
void StreamPrefetchQueue<T>::ReleaseThrough(long long frame) {
  const auto place = mWindow.LocatePending(frame);
  if (!place) return;
  while (mWindow.Begin() < *place) PurgeOldest();
  mWindow.ReleaseOldest();
  const long long step = LimitTime(mSource->GetStepSize());
  mFrameToFlush = mWindow.Begin() < mWindow.End() ? mWindow.At(mWindow.Begin()).first
                                                  : frame + (mReversed ? -step : step);
}

template <class T>
T StreamPrefetchQueue<T>::LookUp(long long frame) {
  return frame < mSource->GetDuration() ? mWindow.Borrow(frame) : nullptr;
}

template <class T>
void StreamPrefetchQueue<T>::MoveOnTo(long long frame) {
  MoveOnTo(frame, mLastFrameRead);
}

// A step back finds a frame that has been purged in the copy of a later pass, if it finds it at
// all. Purging up to there would throw away all that plays before.
template <class T>
void StreamPrefetchQueue<T>::MoveOnTo(long long frame, long long lastRead) {
  const auto place = mWindow.LocatePending(frame);
  if (mLastFrameRead != frame && (place || mWindow.Locate(frame))) mLastFrameRead = frame;
  const bool turning = IsTurning();
  mSpeedChanged = turning;
  if (turning || (lastRead != kNone && StepsBack(lastRead, frame, mSpeed < 0, GetSeam()))) {
    return;
  }
  while (place && mWindow.Begin() < *place && IsOldestLeftBehind(frame, *place)) PurgeOldest();
}

// Whether the oldest frame may go, now that play has reached `frame` at `place`.
template <class T>
bool StreamPrefetchQueue<T>::IsOldestLeftBehind(long long frame, std::size_t place) const {
  if (const auto region = GetLeadingRegion()) {
    const bool playsAgain = region->HasPassesLeft() && ReplaysFromWindow(*region) &&
                            mWindow.At(mWindow.Begin()).first == FrameOf(region->mStart);
    return !playsAgain;
  }
  // Across a loop's seam only the places tell how far apart two frames are.
  const auto distance = static_cast<long long>(place - mWindow.Begin());
  return distance >= mPurgeDistance || distance > GetRoomBehind(frame);
}

template <class T>
void StreamPrefetchQueue<T>::PurgeOldest() {
  const long long purged = mWindow.At(mWindow.Begin()).first;
  const bool rangeFits = GetEndFrame() - GetLoopBackFrame() <= mSize;
  if (!rangeFits) mRecycleQueue.Push(mWindow.TakeOldest());
  mWindow.ReleaseOldest();

  const bool anyPending = mWindow.Begin() < mWindow.End();
  const long long step = LimitTime(mSource->GetStepSize());
  mFrameToFlush =
      anyPending ? mWindow.At(mWindow.Begin()).first : purged + (mReversed ? -step : step);
}

// Queries

template <class T>
bool StreamPrefetchQueue<T>::HoldsRenderedFrame(long long frame) const {
  return mWindow.CountIf(
             [&](const Slot& slot) { return slot.first == frame && IsRendered(slot); }) > 0;
}

template <class T>
bool StreamPrefetchQueue<T>::HoldsRenderedFrameAhead(long long frame, long long reach) const {
  const auto seam = GetSeam();
  const bool reversed = mSpeed < 0;
  for (std::size_t place = mWindow.Begin(); place < mWindow.End(); ++place) {
    const Slot slot = mWindow.At(place);
    const long long ahead = FramesAhead(frame, slot.first, reversed, seam);
    if (slot.first != kNone && IsRendered(slot) && ahead > 0 && ahead <= reach) return true;
  }
  return false;
}

// In a play list the numbers tell nothing about the order.
template <class T>
bool StreamPrefetchQueue<T>::LiesAhead(long long position, long long frame) const {
  if (mSource->FollowsPlayList()) return true;
  if (mSpeed < 0) return position <= frame || (IsLooping() && position <= GetEndFrame());
  return position >= frame || (IsLooping() && position >= GetLoopBackFrame());
}

template <class T>
long long StreamPrefetchQueue<T>::GetNumberOfFramesInQueue(long long frame) const {
  return mWindow.CountIf(
      [&](const Slot& slot) { return slot.second->IsAnswered() && LiesAhead(slot.first, frame); });
}

template <class T>
long long StreamPrefetchQueue<T>::GetNumberOfRequestsOutstanding(long long frame) const {
  return mWindow.CountIf(
      [&](const Slot& slot) { return IsOutstanding(slot) && LiesAhead(slot.first, frame); });
}

template <class T>
bool StreamPrefetchQueue<T>::HasRequestsOutstanding() const {
  return mWindow.CountIf(IsOutstanding<Slot>) > 0;
}

template <class T>
bool StreamPrefetchQueue<T>::IsBufferValidForFrame(Slot& slot, long long frame) const {
  return slot.first == frame && IsRendered(slot);
}

template <class T>
long StreamPrefetchQueue<T>::Find(long long frame, Slot* table) const {
  for (long index = 0; index < mSize; ++index) {
    if (IsBufferValidForFrame(table[index], frame)) return index;
  }
  return kNone;
}

template <class T>
long long StreamPrefetchQueue<T>::FindLastForwardFrame(Slot* table) const {
  return FindLastFrame(table, GetLoopBackFrame(), 1);
}

template <class T>
long long StreamPrefetchQueue<T>::FindLastReverseFrame(Slot* table) const {
  return FindLastFrame(table, GetEndFrame(), -1);
}

// Once the loop has wrapped to `wrapFrame`, only frames within the window's reach of it lie ahead.
template <class T>
long long StreamPrefetchQueue<T>::FindLastFrame(const Slot* table, long long wrapFrame,
                                                long long direction) const {
  const long long reach = MultiplyDivide(mSize, mSource->GetStepSize(), 1);
  long long furthest = mLastFrameRead;
  bool wrapped = false;
  for (const Slot& slot : std::span(table, static_cast<std::size_t>(mSize))) {
    if (!IsRendered(slot)) continue;
    if (IsLooping() && slot.first == wrapFrame) {
      wrapped = true;
      furthest = wrapFrame;
    }
    const long long lead = (LimitTime(slot.first) - furthest) * direction;
    if (lead > 0 && (!wrapped || lead <= reach)) furthest = slot.first;
  }
  return furthest;
}

// Settings

template <class T>
void StreamPrefetchQueue<T>::SetCurrentPlayListRegion(boost::shared_ptr<PlayListRegion> region) {
  const std::lock_guard lock(mMutex);
  mCurrentRegion.swap(region);
}

template <class T>
boost::shared_ptr<PlayListRegion> StreamPrefetchQueue<T>::GetCurrentPlayListRegion() const {
  const std::lock_guard lock(mMutex);
  return mCurrentRegion;
}

template <class T>
void StreamPrefetchQueue<T>::SetStartFrame(long long time, long long frame) {
  mSource->SetStartTime(time);
  mSource->SetStartFrame(frame);
}

template <class T>
void StreamPrefetchQueue<T>::SetEndFrame(long long time, long long frame) {
  mSource->SetEndTime(time);
  mSource->SetEndFrame(frame);
}

template <class T>
void StreamPrefetchQueue<T>::SetLoopBackFrame(long long time, long long frame) {
  mSource->SetLoopBackTime(time);
  mSource->SetLoopBackFrame(frame);
}

template <class T>
void StreamPrefetchQueue<T>::SetScrubbing(bool scrubbing) {
  mScrubbing = scrubbing;
  mSource->SetScrubbing(scrubbing);
}

template <class T>
void StreamPrefetchQueue<T>::SetPlaying(bool playing) {
  mPlaying = playing;
  mSource->SetPlaying(playing);
}

template class StreamPrefetchQueue<AudioFrame*>;
template class StreamPrefetchQueue<VideoFrame*>;

}  // namespace orvplayer
