// Recording and input monitoring. The streams do the recording themselves.
#include <orvplayer/player/transport/player.h>

#include "player/transport/keep_alive.h"

namespace orvplayer {

void Player::Record() {
  if (Has(kRecording | kRecordPending) || !GetMasterPlaybackStream() || !GetExecutor()) return;
  KeepAlive self(this);
  ApplyQueuedChanges();
  if (IsLooping()) {
    mLoopingSuspendedByRecord = true;
    SetLooping(false);
    ApplyQueuedChanges();
  }

  ForEachStream([](PlaybackStream& stream) { stream.RecordPending(); });
  if (!IsPlaying()) {
    Playable::RecordPending();
    Start();
    return;
  }
  SetStopAtEndTime(false);
  Raise(mPunchingInSignal);
  BeginTake();
}

void Player::BeginTake() {
  ForEachStream([](PlaybackStream& stream) { stream.Record(); });
  Playable::Record();
}

void Player::StopRecord() {
  KeepAlive self(this);
  // A take that is still pre-rolling ends empty, or it would begin after the host had stopped it.
  if (IsRecordPending()) BeginTake();
  Playable::StopRecord();
  ForEachStream([](PlaybackStream& stream) { stream.StopRecord(); });
  // A slot of the take's ready signal may have begun the next take, which keeps what this one held
  // back for its end.
  if (StopWouldEndTake()) return;
  RestoreSuspendedLooping();
  TakeUpPlayListAfterTake();
  // A pause during the take held play in place. Where changes restart play, it waits paused for its
  // restart from now on, as a pause outside a take would.
  if (IsPlaying() && IsPaused() && GetDoStopRestart()) PauseForRestart();
}

// Applied at once, since a stop often follows and would drop a queued change. The take ran on past
// the loop's end, which comes back, also when the host turned looping off during the take.
void Player::RestoreSuspendedLooping() {
  const bool suspended = mLoopingSuspendedByRecord.exchange(false);
  const long long end = mEndTimeBeforeTake.exchange(kNone);
  if (!suspended && end == kNone) return;
  if (suspended) SetLooping(true);
  if (end != kNone) SetEndTime(end);
  ApplyQueuedChanges();
}

void Player::SetInputMonitoring(bool monitoring) {
  if (monitoring == IsInputMonitoring()) return;
  ForEachStream([monitoring](PlaybackStream& stream) { stream.SetInputMonitoring(monitoring); });
  Playable::SetInputMonitoring(monitoring);
  Raise(mInputMonitoringChangedSignal);
}

bool Player::CanRecord() const {
  const auto master = GetMasterPlaybackStream();
  return !master || master->CanRecord();
}

bool Player::CanPunchIn() const {
  const auto master = GetMasterPlaybackStream();
  return Playable::CanPunchIn() && (!master || master->CanPunchIn());
}

}  // namespace orvplayer
