// Starting: pre-roll every stream, then play when the last is ready.
#include <orvplayer/player/transport/player.h>

#include "player/transport/keep_alive.h"

namespace orvplayer {

void Player::Start(long long start, long long end, long long loopBack, bool looping) {
  if (IsUnderWay()) return;
  KeepAlive self(this);
  SetStartTime(start);
  SetEndTime(end);
  SetLoopBackTime(loopBack);
  SetLooping(looping);
  Start();
}

void Player::Start() {
  KeepAlive self(this);
  if (IsPlaying() && IsPaused()) {
    Unpause();
    return;
  }
  const auto master = GetMasterPlaybackStream();
  if (IsUnderWay() || !master || !GetExecutor()) return;

  // Stop does not wait for the loop, nor drop what was queued for it.
  EndLoop();
  ResetCommandQueue();
  if (IsScrubbing()) EndScrubbing();

  const long long position = ChooseStartPosition(*master);
  if (IsUnderWay() || !ValidateStart(position)) return;
  if (GetEndTime() > master->GetDuration()) SetEndTime(master->GetDuration());
  mRangeIsWholeMedia = GetStartTime() == 0 && GetEndTime() == master->GetDuration();
  ContinueSoundAtNextStart(IsPaused() || mRestartPending);
  mRestartPending = false;
  SetPosition(position);
  BeginPreRoll(position);
}

long long Player::ChooseStartPosition(PlaybackStream& master) {
  if (IsPaused() || mRestartPending) mPendingPosition = ValidatePosition(GetPosition());
  mPlayListEndApplied = !master.HasPlayListRegions();
  if (master.HasPlayListRegions()) PreparePlayList(master);
  const long long position = mRestartPending ? mPendingPosition.load() : GetStartTime();
  // A loop has no end to stop at: play from its end goes round.
  return IsLooping() && GetSpeed() > 0 && position == GetEndTime() ? GetLoopBackTime() : position;
}

void Player::BeginPreRoll(long long position) {
  const std::uint32_t run = ++mRun;
  ResetForExternalPositionChange(position);
  mReadyStreamCount = 0;
  mPreRolling = true;
  Playable::StartPending();
  if (!mSuppressStartSignals) Raise(mPreRollStartedSignal);
  if (IsOvertaken(run) || !IsStartPending()) return;

  StartDisplayTask();
  const bool doStopRestart = GetDoStopRestart();
  ForEachStream([&](PlaybackStream& stream) {
    stream.SetNotifyOnStop(true);
    stream.SetDoStopRestart(doStopRestart);
    stream.StartPending();
    stream.PreRollMedia();
    PostStreamLoop(stream);
  });
}

void Player::PostStreamLoop(PlaybackStream& stream) {
  if (const auto executor = GetExecutor()) {
    mStreamLoops.Post(*executor, [held = StreamPtr(&stream)] { held->Process(); });
  }
}

void Player::OnStreamReady(StreamPtr stream) {
  if (!IsStartPending() || !stream->IsStartPending()) return;
  if (++mReadyStreamCount != GetNumPlaybackStreams()) return;

  // A slot of any of these signals may stop the player.
  const auto stillStarting = [this, run = mRun.load()] {
    return !IsOvertaken(run) && IsStartPending();
  };
  mPreRolling = false;
  RaiseStreamingStateChanged(true);
  ForEachStream([&](PlaybackStream& each) {
    if (!stillStarting()) return;
    if (IsRecordPending()) each.Record();
    each.Start();
  });
  if (!stillStarting()) return;

  // The changes that were queued during the pre-roll stay, for the loop to apply.
  EnterPlayingState();
  if (const auto video = GetVideoPlaybackStream(); video == stream) {
    video->SetNumPrefetchFramesToFillForMediaReady(-1);
  }
  PostLoop();
}

// Stops the player, with notification, when play cannot begin at `position`.
bool Player::ValidateStart(long long position) {
  const long long end = GetEndTime();
  const bool emptyLoop = IsLooping() && GetLoopBackTime() == end;
  const bool nothingAhead = position == end && GetSpeed() > 0 && !Has(kRecordPending | kRecording);
  if (!emptyLoop && !nothingAhead && position <= end) return true;
  if (RestartsPastTheEnd(position)) return true;

  // A player that is stopped already would not report the stop.
  if (!IsUnderWay()) Playable::StartPending();
  StopSynchronous(true, true);
  return false;
}

// Where play resumes: inside the loop, or else with the range widened to take `position` in.
long long Player::ValidatePosition(long long position) {
  if (IsOutsideLoop(position)) {
    SetPosition(GetLoopBackTime());
    return GetPosition();
  }
  if (!RestartsPastTheEnd(position)) WidenRangeTo(position);
  return position;
}

bool Player::IsOutsideLoop(long long position) const {
  return IsLooping() && (position < mLoopBackTime || position > mEndTime);
}

void Player::WidenRangeTo(long long position) {
  if (position < mLoopBackTime) {
    SetLoopBackTime(0);
  } else if (position > mEndTime) {
    SetEndTime(GetMasterDuration());
  }
}

}  // namespace orvplayer
