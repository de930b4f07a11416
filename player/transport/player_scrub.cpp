// Scrubbing: each position becomes a short window of audio for the render path.
#include <orvplayer/player/transport/player.h>

#include <mutex>

#include "pipeline/sync/scope_exit.h"
#include "player/transport/keep_alive.h"
#include "player/transport/scrub_window.h"

namespace orvplayer {

// Kept as the reciprocal, so a rate of 25 is stored as 0.04. ScrubTo reads it for each window, so
// a change counts from the next position.
void Player::SetScrubbingFrameRate(double rate) { sScrubFrameDuration = 1.0 / rate; }

double Player::GetScrubbingFrameRate() { return 1.0 / sScrubFrameDuration; }

void Player::SetDontScrubOnFirstSetPosCallWhenScrubbing(bool dontScrub) {
  mDontScrubOnFirstSetPosCallWhenScrubbing = dontScrub;
}

bool Player::GetDontScrubOnFirstSetPosCallWhenScrubbing() const {
  return mDontScrubOnFirstSetPosCallWhenScrubbing;
}

void Player::StartScrubbing() {
  KeepAlive self(this);
  // Unforced, this stops only a player that is under way and restarts on changes. It then leaves
  // mRestartPending set, which StopScrubbing reads to decide on a restart.
  StopForRestart(false);
  ApplyQueuedChanges();
  // A second call must not take the scrub's own settings for the host's.
  if (!IsScrubbing()) {
    SetPlaybackSpeedToRestore();
    mInputMonitoringBeforeScrub = IsInputMonitoring();
  }
  // Comes after the save above, from which EndScrubbing turns monitoring on again.
  SetInputMonitoring(false);
  {
    // A cycle of the loop that is under way would overwrite the first scrub position.
    const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
    const bool inPlace = !GetDoStopRestart();
    ForEachStream([inPlace](PlaybackStream& stream) {
      stream.StartScrubbing();
      if (inPlace) stream.SetRenderPositionChangePending(true);
    });
    Playable::StartScrubbing();
  }
  // InitScrubbing clears this at once, so it stays set only where the first position is not to be
  // scrubbed. While it is set, StopStreams does not mark the scrub as started from a stop.
  mSkipNextScrubPosition = true;
  if (!mDontScrubOnFirstSetPosCallWhenScrubbing) InitScrubbing();
  Raise(mScrubbingStartedSignal);
}

void Player::InitScrubbing() {
  mSkipNextScrubPosition = false;
  if (!IsPlaying()) mScrubStartedWhileStopped = true;
  SetCurrentScrubPosition(GetPosition());
}

// The direction is taken against the position before last, which steadies a shaky hand.
void Player::ScrubTo(long long position) {
  // Taking the flag clears it, so one call alone starts the streams' loops. That call scrubs
  // forward, whatever the previous position was.
  const bool isFirst = mScrubStartedWhileStopped.exchange(false);
  SetScrubSpeed(position < mPreviousPosition && !isFirst ? -1.0F : 1.0F);
  ApplyQueuedChanges();
  MoveTo(position);
  if (isFirst) StartStreamsForScrubbing();
  if (!IsScrubbing()) return;  // A slot has ended it.

  const long long length = ScrubWindowLength(GetClock().GetTimeScale(), sScrubFrameDuration);
  const long long start = LimitTime(position);
  // The window runs forward from the position even when the speed is negative: start 1000 with
  // length 40 asks for 1000 to 1040. The speed goes along for the direction.
  WriteScrubRequest({start, start, start, start + length, GetSpeed(), false});
}

void Player::StartStreamsForScrubbing() {
  if (!GetExecutor()) return;
  ForEachStream([this](PlaybackStream& stream) {
    // Tested anew for each stream. A player that is under way had its loops posted by
    // BeginPreRoll, and a second post would double them.
    if (!IsScrubbing() || IsUnderWay() || !stream.StartPrefetchForScrubbing()) return;
    stream.PreRollMediaSynchronous();
    PostStreamLoop(stream);
  });
}

// Each stream gets the window in its own time, fitted to its own duration, and one that comes back
// empty is not written. The result is false in either case.
bool Player::WriteScrubRequest(const ScrubRequest& request) {
  ForEachStream([&](PlaybackStream& stream) {
    const ScrubRequest window =
        FitScrubWindow(ToStreamTime(request.mStart, stream), ToStreamTime(request.mEnd, stream),
                       stream.GetDuration(), GetSpeed());
    if (window.mEnd > window.mStart) stream.WriteScrubRequest(window);
  });
  return false;
}

void Player::StopScrubbing() {
  KeepAlive self(this);
  EndScrubbing();
  if (mRestartPending && !IsUnderWay()) {
    Stop(false);
    // A paused player stays stopped with its restart pending, for Unpause to take up, unless a
    // start was pending when it was stopped.
    if (!IsPaused() || mWasStartPending) Restart();
  }
  UpdateCurrentFrameAsync(false);
}

void Player::EndScrubbing() {
  // Read before the state is cleared below, since StopScrubbing also gets here without a scrub,
  // and then no signal is due.
  const bool wasScrubbing = IsScrubbing();
  {
    // The loop must find the clock and the audio realigned when it next advances them.
    const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
    ForEachStream([](PlaybackStream& stream) { stream.StopScrubbing(); });
    Playable::StopScrubbing();
    if (wasScrubbing && IsRolling()) HandleScrubbingStopped();
  }
  mScrubStartedWhileStopped = false;
  mSkipNextScrubPosition = false;
  if (!IsUnderWay()) {
    if (!mRestartPending) {
      ForEachStream([](PlaybackStream& stream) { stream.SetRenderPositionChangePending(true); });
    }
    // Ends the loops that StartStreamsForScrubbing posted for a player that was not playing.
    StopStreams(mRun);
  }

  RestorePlaybackSpeed();
  if (IsPaused()) MoveTo(GetPosition());
  if (wasScrubbing) Raise(mScrubbingStoppedSignal);
  if (mInputMonitoringBeforeScrub.exchange(false)) SetInputMonitoring(true);
}

void Player::SetScrubSpeed(float speed) {
  mScrubSetsSpeed = true;
  const ScopeExit done([this] { mScrubSetsSpeed = false; });
  SetSpeed(speed);
}

bool Player::HandleScrubbingStopped() {
  // With a loop from 2000 to 6000, a scrub that ends at 7000 resumes at 2000, while 3000 and 6000
  // stay.
  JumpTo(IsOutsideLoop(GetPosition()) ? GetLoopBackTime() : GetPosition());
  return true;
}

void Player::SetScrubRequestQueueSize(long size) {
  Playable::SetScrubRequestQueueSize(size);
  ForEachStream([size](PlaybackStream& stream) { stream.SetScrubRequestQueueSize(size); });
}

void Player::SetCurrentScrubPosition(long long position) {
  Playable::SetCurrentScrubPosition(position);
  SetStreamsTime(&Playable::SetCurrentScrubPosition, position);
}

long long Player::GetCurrentScrubPosition() const {
  const auto master = GetMasterPlaybackStream();
  // The master's own position wins, and the player's serves only when there is no master.
  return master ? master->GetCurrentScrubPosition() : Playable::GetCurrentScrubPosition();
}

}  // namespace orvplayer
