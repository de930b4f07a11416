// Changes of position, range, looping and speed. During play a setter queues a handler for the
// player's loop, and the handler queues the streams' setters for their own threads. A handler never
// calls one of the player's setters: that could stop the player and wait for the loop it runs on.
#include <orvplayer/player/transport/player.h>

#include <mutex>
#include <utility>

#include <orvplayer/pipeline/sync/main_thread.h>

#include "pipeline/sync/scope_exit.h"
#include "player/transport/keep_alive.h"

namespace orvplayer {

// Brings a playing player and its streams up to date on this thread.
void Player::ApplyQueuedChanges() {
  if (!IsPlaying()) return;
  DispatchCommandQueue();
  ApplyChangesAwaitingSeam(true);
  ForEachStream([](PlaybackStream& stream) { stream.DispatchCommandQueue(); });
}

// Audio that is already deep in a delayed stream cannot follow a change of the range. During a take
// it plays on as it is.
bool Player::StopForDelay() {
  return IsRolling() && !StopWouldEndTake() && MasterStreamHasSignificantDelay() &&
         StopForRestart(true);
}

namespace {

// A write of one time to all the streams, on this thread. A stream raises its signal as it takes
// the time, and a slot may set the same time anew: that write has the last word, so the one that it
// overtook leaves the remaining streams alone.
struct StreamsTimeWrite {
  const Player* mPlayer;
  void (Playable::*mSetter)(long long);
  StreamsTimeWrite* mOuter;
  bool mOvertaken = false;
};
thread_local StreamsTimeWrite* tInnermostWrite = nullptr;

}  // namespace

// An older value that is still queued for a stream goes first, or it would have the last word.
void Player::SetStreamsTime(TimeSetter setter, long long time, bool end) {
  for (StreamsTimeWrite* outer = tInnermostWrite; outer; outer = outer->mOuter) {
    if (outer->mPlayer == this && outer->mSetter == setter) outer->mOvertaken = true;
  }
  StreamsTimeWrite write{.mPlayer = this, .mSetter = setter, .mOuter = tInnermostWrite};
  tInnermostWrite = &write;
  const ScopeExit done([&write] { tInnermostWrite = write.mOuter; });
  ForEachStream([&](PlaybackStream& stream) {
    stream.DispatchCommandQueue();
    if (!write.mOvertaken) (stream.*setter)(ToStreamTime(time, stream, end));
  });
}

// A command borrows its stream, which owns the queue. A change judged on the master's render
// position carries the edges that the master had reached then, for the master to compare as it
// takes the change up.
void Player::QueueStreamsTime(TimeSetter setter, long long time,
                              std::optional<JudgedChange> judgedAt, bool end) {
  const PlaybackStream* const master = GetMasterPlaybackStream().get();
  ForEachStream([&](PlaybackStream& stream) {
    const std::optional<JudgedChange> judged = &stream == master ? judgedAt : std::nullopt;
    // Set first: a block that the device renders meanwhile has kept the old range, and notes an
    // edge that it reaches once the time has moved; one that reached it before is counted here.
    stream.QueueCommand([&stream, setter, scaled = ToStreamTime(time, stream, end), judged] {
      (stream.*setter)(scaled);
      if (judged) stream.TakeUpJudgedChange(*judged);
    });
  });
}

// The edges that the master's render path has reached, where a change is judged on its render
// position. Read before the render position, so that none reached after that read goes unseen.
std::optional<Playable::EdgesReached> Player::CountEdgesReached() const {
  const auto master = GetMasterPlaybackStream();
  if (!master || master->HasPlayListRegions()) return std::nullopt;
  return master->GetEdgesReached();
}

// Position

void Player::SetPosition(long long position) {
  if (IsScrubbing() && position == GetPosition()) return;
  KeepAlive self(this);
  // A seek past the loop's end that a take put aside opens the range, as any seek past the end
  // does.
  if (const long long end = mEndTimeBeforeTake; end != kNone && position > end)
    mEndTimeBeforeTake = kNone;
  // A play list that waits for its restart goes on in the region that holds the new position, if
  // one does.
  const bool leavesList = mRestartPending && !IsUnderWay() && !PlayListHolds(position);
  if (IsPlaying() || IsRestarting() || leavesList) ClearPlayListRegions();
  const bool stopped = (!IsPaused() || IsStartPending()) && StopForRestart(false);
  if (IsRolling() && !IsScrubbing()) {
    QueueCommand([this, position] { HandleDeferredPositionChange(position); });
    return;
  }

  if (IsScrubbing() && !stopped && !mSkipNextScrubPosition) {
    ScrubTo(position);
  } else {
    MoveTo(position);
    mRestartFollowsSeek = true;
    if (IsScrubbing() && mSkipNextScrubPosition) InitScrubbing();
  }
  if (stopped) {
    Restart();
  } else {
    UpdateCurrentFrameAsync(false);
  }
}

// For a player whose clock stands still: paused, or pre-rolling outside a loop, as after the
// restart that leaving a play list takes.
void Player::MoveTo(long long position) {
  // A pre-roll goes on inside its loop, as a restart does.
  if (IsStartPending() && IsOutsideLoop(position)) position = GetLoopBackTime();
  UpdatePosition(position);
  SetStreamsTime(&Playable::SetPosition, position);
  if (IsPaused() || (IsStartPending() && !IsLooping())) WidenRangeTo(position);
}

bool Player::HandleDeferredPositionChange(long long position) {
  if (!MainThread::IsCallingThreadMainThread() && GetDoStopRestart()) {
    PostToMainThread([lifeline = mLifeline, position, run = mRun.load()] {
      const auto player = lifeline.Hold();
      if (player && !player->IsOvertaken(run) && player->IsPlaying()) player->SetPosition(position);
    });
  } else if (!mRestartPending && !IsOutsideLoop(position)) {
    JumpTo(position);
  }
  return true;
}

// For a player whose clock is running: the audio follows with its next block.
void Player::JumpTo(long long position) {
  if (position < mLoopBackTime) {
    Playable::SetLoopBackTime(0);
    QueueStreamsTime(&Playable::SetLoopBackTime, 0);
  } else if (position > mEndTime) {
    Playable::SetEndTime(GetMasterDuration());
    QueueStreamsTime(&Playable::SetEndTime, mEndTime, std::nullopt, true);
  }
  UpdatePosition(position);
  ForEachStream(
      [&](PlaybackStream& stream) { stream.SetPosition(ToStreamTime(position, stream)); });
  RealignAudio();
}

// The range

void Player::SetStartTime(long long time) {
  if (IsUnchanged(mRequestedStartTime, time, mStartTime.load())) return;
  if (IsUnderWay() && !IsPaused()) {
    QueueCommand([this, time, token = mRequestedStartTime.Request(time)] {
      HandleDeferredStartTimeChange(time);
    });
    return;
  }
  KeepAlive self(this);
  Playable::SetStartTime(time);
  SetStreamsTime(&Playable::SetStartTime, time);
  RaiseStartTimeChanged(time);
}

bool Player::HandleDeferredStartTimeChange(long long time) {
  if (time == mStartTime) return true;
  Playable::SetStartTime(time);
  QueueStreamsTime(&Playable::SetStartTime, time);
  RaiseStartTimeChanged(time);
  return true;
}

void Player::RaiseStartTimeChanged(long long time) {
  OnMainThread([time](Player& player) { player.mStartTimeChangedSignal(&player, time); });
}

void Player::SetEndTime(long long time) {
  // The end that a take put aside for its loop gives way to the host's.
  mEndTimeBeforeTake = kNone;
  if (IsUnchanged(mRequestedEndTime, time, mEndTime.load())) return;
  KeepAlive self(this);
  const bool stopped = StopForDelay();
  if (IsUnderWay() && !IsPaused()) {
    QueueCommand([this, time, token = mRequestedEndTime.Request(time)] {
      HandleDeferredEndTimeChange(time);
    });
  } else {
    Playable::SetEndTime(time);
    SetStreamsTime(&Playable::SetEndTime, time, true);
  }
  if (stopped) Restart();
}

bool Player::HandleDeferredEndTimeChange(long long time) {
  if (AwaitsSeam(time != mEndTime)) {
    AwaitSeam();
    mEndAwaitingSeam = {time, mRequestedEndTime.Keep()};
  } else {
    ApplyLoopTime(LoopEdge::kEnd, time);
  }
  return true;
}

void Player::SetLoopBackTime(long long time) {
  if (IsUnchanged(mRequestedLoopBackTime, time, mLoopBackTime.load())) return;
  KeepAlive self(this);
  const bool stopped = StopForDelay();
  if (IsRolling()) {
    QueueCommand([this, time, token = mRequestedLoopBackTime.Request(time)] {
      HandleDeferredLoopBackTimeChange(time);
    });
  } else {
    Playable::SetLoopBackTime(time);
    SetStreamsTime(&Playable::SetLoopBackTime, time);
  }
  if (stopped) Restart();
}

bool Player::HandleDeferredLoopBackTimeChange(long long time) {
  if (AwaitsSeam(time != mLoopBackTime)) {
    AwaitSeam();
    mLoopBackAwaitingSeam = {time, mRequestedLoopBackTime.Keep()};
  } else {
    ApplyLoopTime(LoopEdge::kLoopBack, time);
  }
  return true;
}

// Sets the loop-back or the end time on the loop, and brings back audio that it parts from the
// clock. The render path may yet reach an edge of the old range before the master stream takes
// the new one up, and the loop then brings the audio back all the same.
void Player::ApplyLoopTime(LoopEdge edge, long long time) {
  const bool isEnd = edge == LoopEdge::kEnd;
  const TimeSetter setter = isEnd ? &Playable::SetEndTime : &Playable::SetLoopBackTime;
  const long long current = isEnd ? mEndTime.load() : mLoopBackTime.load();
  const bool changes = time != current;
  const std::optional<EdgesReached> edges = changes ? CountEdgesReached() : std::nullopt;
  const bool needsCorrection = changes && NeedCorrectingPositionChange(GetPosition());
  isEnd ? Playable::SetEndTime(time) : Playable::SetLoopBackTime(time);
  std::optional<JudgedChange> judged;
  if (edges && !needsCorrection) judged = JudgedChange{*edges, isEnd, !isEnd};
  QueueStreamsTime(setter, time, judged, isEnd);
  if (needsCorrection) RealignAudio();
}

// A change of the loop waits while the audio has gone round and the clock has yet to: the clock
// then wraps where the audio did, and the change applies from the next pass on. Taking it up at
// once would send the audio back to the clock, before the seam, at every move of a handle.
bool Player::AwaitsSeam(bool changes) const {
  const bool waiting = mLoopBackAwaitingSeam.mToken || mEndAwaitingSeam.mToken;
  return IsLooping() && (waiting || (changes && HasAudioWrappedAheadOfClock(GetPosition())));
}

// The first change to wait counts the clock's seams from now on.
void Player::AwaitSeam() {
  if (!mLoopBackAwaitingSeam.mToken && !mEndAwaitingSeam.mToken) mClockWentRound = false;
}

void Player::ApplyChangesAwaitingSeam(bool now) {
  const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
  if (!now && AwaitsSeam(false) && HasAudioWrappedAheadOfClock(GetPosition())) return;
  const ChangeAwaitingSeam loopBack = std::exchange(mLoopBackAwaitingSeam, {});
  const ChangeAwaitingSeam end = std::exchange(mEndAwaitingSeam, {});
  const long long length = mEndTime - mLoopBackTime;
  if (loopBack.mToken) ApplyLoopTime(LoopEdge::kLoopBack, loopBack.mTime);
  if (end.mToken) ApplyLoopTime(LoopEdge::kEnd, end.mTime);
  // A seek or a turn meanwhile brought the audio back to the clock, which did not go round.
  if (!now && (loopBack.mToken || end.mToken) && mClockWentRound.exchange(false)) {
    UnwrapIntoLoop(length);
  }
}

// The clock has just gone round a loop of `length` that has changed since. Where the new loop
// leaves out the place that it came to, play goes on from where the clock would have been without
// that seam, or where the new loop takes it round from there, and the audio follows.
void Player::UnwrapIntoLoop(long long length) {
  const long long position = GetPosition();
  if (!IsOutsideLoop(position)) return;
  const long long direction = GetSpeed() > 0 ? 1 : -1;
  const long long unwrapped = position + direction * length;
  const long long rewrapped = unwrapped - direction * (mEndTime - mLoopBackTime);
  for (const long long place : {unwrapped, rewrapped}) {
    if (!IsOutsideLoop(place)) return JumpTo(place);
  }
}

// Changes that wait for a seam go with the queue.
void Player::ResetCommandQueue() {
  Playable::ResetCommandQueue();
  const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
  mLoopBackAwaitingSeam = {};
  mEndAwaitingSeam = {};
}

// Has the audio go on from the position being heard. Unlike a seek, it leaves the range alone.
void Player::RealignAudio() {
  const long long position = GetPosition();
  ResetForExternalPositionChange(position);
  // What the device played since a resumption belongs to the place before this one.
  mAgreedClockStamp = 0;
  ForEachStream([](PlaybackStream& stream) { stream.SetRenderPositionChangePending(true); });
  // The device may play blocks before a stream takes the change up.
  ForEachStream([&](PlaybackStream& stream) {
    stream.QueueCommand(
        [&stream, scaled = ToStreamTime(position, stream), played = stream.GetSamplesPlayed()] {
          stream.CatchUpRenderPosition(scaled, played);
        });
  });
}

void Player::SetPlayRange(long long start, long long end) {
  if (HasPlayList()) return;
  // The end that a take put aside for its loop gives way to the host's.
  mEndTimeBeforeTake = kNone;
  const bool unchanged = IsUnchanged(mRequestedLoopBackTime, start, mLoopBackTime.load()) &&
                         IsUnchanged(mRequestedEndTime, end, mEndTime.load());
  if (unchanged) return;
  KeepAlive self(this);
  const bool leavesRange = GetPosition() < start || GetPosition() >= end;
  const bool stopped = StopForDelay() || (leavesRange && StopForRestart(false));
  if (IsRolling()) {
    QueueCommand([this, start, end,
                  tokens = std::pair(mRequestedLoopBackTime.Request(start),
                                     mRequestedEndTime.Request(end))] {
      HandleDeferredPlayRangeChange(start, end);
    });
    return;
  }
  SetLoopBackTime(start);
  SetEndTime(end);
  RaisePlayRangeChanged(start, end);
  if (stopped) Restart();
}

bool Player::HandleDeferredPlayRangeChange(long long start, long long end) {
  HandleDeferredLoopBackTimeChange(start);
  HandleDeferredEndTimeChange(end);
  RaisePlayRangeChanged(start, end);
  return true;
}

void Player::RaisePlayRangeChanged(long long start, long long end) {
  OnMainThread(
      [start, end](Player& player) { player.mPlayRangeChangedSignal(&player, start, end); });
}

void Player::UpdatePlayRange(long long position, long long start, long long end,
                             long long loopBack) {
  KeepAlive self(this);
  const bool wasRolling = IsRolling();
  if (wasRolling) Pause();
  SetStartTime(start);
  SetEndTime(end);
  SetLoopBackTime(loopBack);
  SetPosition(position);
  if (wasRolling) Unpause();
}

void Player::SetSelection(long long start, long long end) {
  const bool playing = IsPlaying();
  Playable::SetSelection(start, end);
  ForEachStream([&](PlaybackStream& stream) {
    stream.QueueCommand([&stream, start, end] { stream.SetSelection(start, end); });
    if (!playing) stream.DispatchCommandQueue();
  });
}

// Looping

void Player::SetLooping(bool looping) {
  KeepAlive self(this);
  const bool wasLooping = IsLooping();
  // During a take looping stays off. Asked for on, it comes back as the take ends; asked for off,
  // it stays off after the take.
  if (!wasLooping && Has(kRecording | kRecordPending)) {
    mLoopingSuspendedByRecord = looping;
    if (looping) return;
  }
  // Audio that has run out at the end of a play list cannot rejoin a clock that goes round again.
  const bool stopped = StopForDelay() || (looping && IsRolling() && IsRenderingEndOfPlayList() &&
                                          StopForRestart(false));
  if (IsRolling()) {
    QueueCommand([this, looping] { HandleDeferredSetLooping(looping); });
    return;
  }
  Playable::SetLooping(looping);
  ForEachStream([looping](PlaybackStream& stream) {
    stream.DispatchCommandQueue();
    stream.SetLooping(looping);
  });
  // A take that runs on past the end runs on past the loop's end too, as in play: a punch-in turns
  // the stop at the end time off right after this.
  const bool takeRunsOn = IsPlaying() || !mStopAtEndTime;
  if (mLoopingSuspendedByRecord && wasLooping && !looping && takeRunsOn) OpenEndForTake();
  if (!mLoopingSuspendedByRecord) mLoopingChangedSignal();
  if (stopped) Restart();
}

// Keeps the loop's end for after the take.
void Player::OpenEndForTake() {
  mEndTimeBeforeTake = mEndTime.load();
  Playable::SetEndTime(GetMasterDuration());
  SetStreamsTime(&Playable::SetEndTime, mEndTime, true);
}

bool Player::HandleDeferredSetLooping(bool looping) {
  const bool suspended = mLoopingSuspendedByRecord;
  if (suspended && !IsLooping()) return true;
  const bool changes = looping != IsLooping();
  const std::optional<EdgesReached> edges = changes ? CountEdgesReached() : std::nullopt;
  const bool needsCorrection = changes && NeedCorrectingPositionChange(GetPosition());
  Playable::SetLooping(looping);
  const PlaybackStream* const master = GetMasterPlaybackStream().get();
  std::optional<JudgedChange> judgedAt;
  if (edges && !needsCorrection) judgedAt = JudgedChange{*edges, true, true};
  ForEachStream([&](PlaybackStream& stream) {
    const std::optional<JudgedChange> judged = &stream == master ? judgedAt : std::nullopt;
    // Set first, as for a time: a block reads looping as it ends.
    stream.QueueCommand([&stream, looping, judged] {
      stream.SetLooping(looping);
      if (judged) stream.TakeUpJudgedChange(*judged);
    });
  });
  if (needsCorrection) RealignAudio();

  // A recording runs on past the loop's end, and a looping play list past that of its last region.
  const bool reopensPlayList = looping && HasPlayList() && mPlayListEndApplied.exchange(false);
  if (suspended) mEndTimeBeforeTake = mEndTime.load();
  if (suspended || reopensPlayList) HandleDeferredEndTimeChange(GetMasterDuration());
  if (!suspended) OnMainThread([](Player& player) { player.mLoopingChangedSignal(); });
  return true;
}

// Speed

void Player::SetSpeed(float speed) {
  if (IsUnchanged(mRequestedSpeed, speed, mSpeed.load())) return;
  KeepAlive self(this);
  const bool hostSpeed = !mScrubSetsSpeed;
  if (hostSpeed && (IsPlaying() || IsRestarting() || IsPausedForRestart())) ClearPlayListRegions();
  // Within one direction the audio on its way to the device stays valid, however long the latency.
  const bool stopped = !(IsRolling() && KeepsDirection(speed)) && StopForRestart(false);
  if (IsRolling()) {
    QueueCommand([this, speed, token = mRequestedSpeed.Request(speed)] {
      HandleDeferredSpeedChange(speed);
    });
    return;
  }
  ForEachStream([speed](PlaybackStream& stream) {
    stream.DispatchCommandQueue();
    stream.SetSpeed(speed);
  });
  Playable::SetSpeed(speed);
  if (!stopped) return;
  // One frame of video is enough to get going again.
  if (const auto video = GetVideoPlaybackStream())
    video->SetNumPrefetchFramesToFillForMediaReady(1);
  Restart();
}

bool Player::KeepsDirection(float speed) const {
  const float current = GetSpeed();
  return (speed > 0 && current > 0) || (speed < 0 && current < 0);
}

// Within one direction the audio goes on from where it has been rendered, and the position takes
// up the new pace once the samples still on their way, rendered at the old pace, have been heard:
// a slider that moves sixty times a second neither stalls the position nor repeats a sound. A turn
// goes back from the position being heard.
bool Player::HandleDeferredSpeedChange(float speed) {
  if (speed == mSpeed) return true;
  const bool keepsDirection = KeepsDirection(speed);
  const long long heldBefore = GetTotalLatency(GetSpeed());
  Playable::SetSpeed(speed);
  ForEachStream([speed](PlaybackStream& stream) {
    stream.QueueCommand([&stream, speed] { stream.SetSpeed(speed); });
  });
  if (IsScrubbing()) return true;
  if (keepsDirection) {
    mLatencyHold.ChangeHeldLatency(GetTotalLatency(speed) - heldBefore);
  } else {
    IsOutsideLoop(GetPosition()) ? RealignAudio() : JumpTo(GetPosition());
  }
  return true;
}

}  // namespace orvplayer
