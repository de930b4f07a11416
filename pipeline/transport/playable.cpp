/*
 * Holds the state bits, times and scrub requests of something that plays, and runs the commands
 * queued for it. Commands run under the dispatch lock: DispatchCommandQueue waits for it, while
 * DispatchOnDeviceThread only tries it and leaves the commands for later if it's taken. Both go
 * through RunCommands and differ in how they get rid of a finished command. Calls for the main
 * thread that are made during DispatchCommandQueue are held back until its lock is released.
 */
#include <orvplayer/pipeline/transport/playable.h>

#include <mutex>

#include <orvplayer/pipeline/sync/atomics.h>
#include <orvplayer/pipeline/sync/main_thread.h>
#include <orvplayer/pipeline/sync/tried_lock.h>
#include <orvplayer/pipeline/transport/play_list.h>
#include <orvplayer/pipeline/transport/time_math.h>

#include "pipeline/sync/scope_exit.h"

namespace orvplayer {
namespace {

template <class Transition>
void UpdateState(std::atomic<std::uint32_t>& state, const Transition& transition) {
  // A failed exchange puts the current state into `old`, so the transition runs again on fresh
  // bits. It may run several times and must have no side effects.
  std::uint32_t old = state;
  while (!state.compare_exchange_weak(old, static_cast<std::uint32_t>(transition(old)))) {
  }
}

// A request begins at its start going forward and at its end going back. At speed 0 it never
// counts as inside.
bool BeginsInside(const Playable::ScrubRequest& request, const Playable::ScrubRequest& window) {
  const auto inside = [&](long long time) { return window.mStart <= time && time <= window.mEnd; };
  return (request.mSpeed > 0 && inside(request.mStart)) ||
         (request.mSpeed < 0 && inside(request.mEnd));
}

}  // namespace

Playable::Playable() = default;
Playable::~Playable() = default;

void Playable::StartPending() { SetPlayableState(kStartPending, 0); }
void Playable::RecordPending() { SetPlayableState(kRecordPending, 0); }
void Playable::Record() { SetPlayableState(kRecording, kRecordPending); }
void Playable::Pause() { SetPlayableState(kPaused, 0); }
void Playable::Unpause() { SetPlayableState(0, kPaused); }
void Playable::StopPending() { SetPlayableState(kStopPending, 0); }
void Playable::StopRecord() { SetPlayableState(0, kRecording); }
void Playable::StopScrubbing() { SetPlayableState(0, kScrubbingPending | kScrubbing); }

void Playable::Start() {
  // Commands still waiting from before are dropped here, not run.
  ResetCommandQueue();
  mJudgementWentStale = false;
  EnterPlayingState();
}

void Playable::EnterPlayingState() {
  const std::uint32_t armed = Has(kRecordPending) ? kRecordPending : 0U;
  mActualStartTime = GetPosition();
  // Pending record turns into recording in the same update that sets playing, so no reader sees
  // the one without the other.
  SetPlayableState(kPlaying | (armed != 0 ? kRecording : 0U),
                   kStartPending | kPaused | kStopPending | kStopped | armed);
}

void Playable::Stop(bool clearPause) {
  // Looping, input monitoring and the scrub bits aren't listed and so survive a stop; pause
  // survives unless clearPause is set.
  constexpr std::uint32_t kUnderWay = kStartPending | kRecordPending | kPlaying | kRecording;
  SetPlayableState(kStopped, clearPause ? kUnderWay | kPaused : kUnderWay);
}

void Playable::StartScrubbing() {
  SetPlayableState(kScrubbing, kScrubbingPending);
  BeginScrubAtPosition();
  mRenderPosition = GetPosition();
}

void Playable::ScrubbingPending() {
  SetPlayableState(kScrubbingPending, 0);
  BeginScrubAtPosition();
}

void Playable::BeginScrubAtPosition() {
  // Marks the old request finished, or WriteScrubRequest would go on refusing requests that begin
  // inside it.
  AtomicExchange(&mCurrentScrubRequest.mFinished, true);
  mScrubPosition = GetPosition();
}

void Playable::SetLooping(bool looping) {
  looping ? SetPlayableState(kLooping, 0) : SetPlayableState(0, kLooping);
}

void Playable::SetInputMonitoring(bool monitoring) {
  monitoring ? SetPlayableState(kInputMonitoring, 0) : SetPlayableState(0, kInputMonitoring);
}

void Playable::SetPlayableState(unsigned long state) { mState = static_cast<std::uint32_t>(state); }

void Playable::SetPlayableState(unsigned long set, unsigned long clear) {
  // Clearing comes after setting, so a bit named in both ends up clear.
  UpdateState(mState, [&](std::uint32_t state) { return (state | set) & ~clear; });
}

void Playable::SetSelection(long long start, long long end) {
  mSelectionStart = start;
  mSelectionEnd = end;
}

void Playable::SetSpeed(float speed) { mPreviousSpeed = mSpeed.exchange(speed); }

void Playable::SetPunchTimes(long long in, long long out) {
  mPunchInTime = in;
  mPunchOutTime = out;
}

bool Playable::WriteToCommandQueue(const boost::function<void()>& command) {
  return mCommandQueue.Write(command);
}

// False means either an empty queue or a lock held elsewhere. RunCommands gets here with its
// thread already holding the dispatch lock, so that mutex must let its owner take it again.
bool Playable::ReadFromCommandQueue(boost::function<void()>& command) {
  const TriedLock lock(mCommandQueue.GetDispatchMutex());
  return lock && mCommandQueue.Read(command);
}

template <class Dispose>
bool Playable::RunCommands(const Dispose& dispose) {
  // Lowered again by the scope exit, even when a command throws.
  ++mDispatchDepth;
  const ScopeExit leave([this] { --mDispatchDepth; });
  bool ranAny = false;
  CommandQueue::Command command;
  while (ReadFromCommandQueue(command)) {
    command();
    dispose(command);
    ranAny = true;
  }
  return ranAny;
}

bool Playable::DispatchCommandQueue() {
  // With nothing to run, the lock is left alone: the device thread may want it.
  if (!mCommandQueue.Tidy() && !HasUnfinishedCommands()) return false;
  bool ranAny = false;
  std::vector<CommandQueue::Command> heldCalls;
  const auto raiseHeldCalls = [&] {
    // In a nested dispatch the outer one's thread is current again by now, so these calls are held
    // once more and go out after the outermost dispatch.
    for (const auto& call : heldCalls) CallOnMainThread(call);
  };
  try {
    const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
    const auto outer = mDispatchingThread.exchange(orvcore::threads::GetCurrentThreadID());
    // Declared after the lock, so it runs before the lock is released: the held calls are taken
    // over while no other thread can dispatch.
    const ScopeExit leave([&] {
      mDispatchingThread = outer;
      heldCalls.swap(mHeldCalls);
    });
    while (mCommandQueue.Tidy() && RunCommands([](auto& done) { done.clear(); })) ranAny = true;
  } catch (...) {
    // The commands that ran before the one that threw have still had their effect.
    raiseHeldCalls();
    throw;
  }
  // The lock is gone here, so a call that runs at once on this thread doesn't run under it.
  raiseHeldCalls();
  return ranAny;
}

void Playable::CallOnMainThread(const boost::function<void()>& call) {
  if (mDispatchingThread == orvcore::threads::GetCurrentThreadID()) {
    // Only the thread that is dispatching gets here, so the dispatch lock already guards the list.
    mHeldCalls.push_back(call);
  } else {
    MainThread::CallFunction(call);
  }
}

void Playable::DispatchOnDeviceThread() {
  if (mCommandQueue.GetCount() == 0) return;
  const TriedLock lock(mCommandQueue.GetDispatchMutex());
  if (!lock) return;
  mDispatchingDeviceThread = orvcore::threads::GetCurrentThreadID();
  const ScopeExit leave([this] { mDispatchingDeviceThread = 0; });
  // Finished commands are retired, not destroyed, so that whatever they hold is released in a
  // later Tidy and not on the device thread.
  RunCommands([this](auto& command) { mCommandQueue.Retire(command); });
}

bool Playable::IsInsideDeviceCommand() const {
  return mDispatchingDeviceThread == orvcore::threads::GetCurrentThreadID();
}

void Playable::CatchUpRenderPosition(long long position, long long playedThen) {
  const float speed = GetSpeed();
  // Scales the samples played since `playedThen` by the speed: 1000 samples at speed 0.5 move the
  // position on by 500, and at -2 back by 2000.
  const long long late = TruncateTime(static_cast<double>(mSamplesPlayed - playedThen) * speed);
  // The audio goes back to the clock here, so a judgement gone stale before has nothing to mend.
  mJudgementWentStale = false;
  // Moved on, it wraps as each block does; unmoved, it stays as given.
  SetCurrentRenderPosition(
      late == 0 ? position
                : WrapPosition(position, late, IsLooping(), mLoopBackTime, mEndTime, speed));
}

void Playable::ResetCommandQueue() { mCommandQueue.Clear(); }

void Playable::SetCommandQueueDescription(const orvcore::utility::UTF16String& description) {
  mCommandQueue.SetName(description);
}

void Playable::GetCommandQueueSizeInfo(long& capacity, long& count) const {
  capacity = CommandQueue::kCapacity;
  count = mCommandQueue.GetCount();
}

bool Playable::WriteScrubRequest(const ScrubRequest& request) {
  const ScrubRequest current = LoadCurrentScrubRequest();
  // While a request from 100 to 200 is unfinished, one going forward from 150 is refused and one
  // from 250 is queued. False can also mean that the queue didn't take it.
  if (!current.mFinished && BeginsInside(request, current)) return false;
  return mScrubRequestQueue.Push(request);
}

bool Playable::ReadScrubRequest(ScrubRequest& request) { return mScrubRequestQueue.Pop(request); }

void Playable::SetScrubRequestQueueSize(long size) { mScrubRequestQueue.Resize(size); }

Playable::ScrubRequest Playable::LoadCurrentScrubRequest() {
  ScrubRequest& current = mCurrentScrubRequest;
  // The values are matched by position, so their order matters.
  return {AtomicLoad(&current.mStart),
          AtomicLoad(&current.mPosition),
          AtomicLoad(&current.mPreviousPosition),
          AtomicLoad(&current.mEnd),
          AtomicLoad(&current.mSpeed),
          AtomicLoad(&current.mFinished)};
}

void Playable::StoreCurrentScrubRequest(const ScrubRequest& request) {
  ScrubRequest& current = mCurrentScrubRequest;
  AtomicExchange(&current.mStart, request.mStart);
  AtomicExchange(&current.mPosition, request.mPosition);
  AtomicExchange(&current.mPreviousPosition, request.mPreviousPosition);
  AtomicExchange(&current.mEnd, request.mEnd);
  AtomicExchange(&current.mSpeed, request.mSpeed);
  // Written last, after the fields that WriteScrubRequest looks at only while this is false.
  AtomicExchange(&current.mFinished, request.mFinished);
}

}  // namespace orvplayer
