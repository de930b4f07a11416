// Stopping, pausing, and the stop and restart that the host does not see.
#include <orvplayer/player/transport/player.h>

#include <algorithm>

#include <orvcore/realtime.h>
#include <orvplayer/pipeline/streams/audio_playback_stream.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "player/transport/keep_alive.h"

namespace orvplayer {
namespace {

// A player that is not the audible one, or whose device has died, never gets a confirmation.
constexpr long kDeviceAgreementMilliseconds = 500;
constexpr long kPrefetchResetMilliseconds = 200;

// More than a tenth of a second.
bool IsSignificant(long long delay, long long timeScale) {
  constexpr long long kTenths = 10;
  return delay > 0 && timeScale / delay < kTenths;
}

// Rendering runs ahead of the clock, unless it has gone round a loop or into another region: then
// it may lie behind. Behind it in the direction of play otherwise, the device has stopped calling
// for blocks, and the clock alone says what was played.
long long ChoosePausedPosition(long long clock, long long rendered, bool forward,
                               bool renderingWrapped) {
  if (renderingWrapped) return rendered;
  return forward ? std::max(clock, rendered) : std::min(clock, rendered);
}

}  // namespace

void Player::RaiseStreamingStateChanged(bool streaming) {
  OnMainThread([streaming](Player& player) { player.mStreamingStateChangedSignal(streaming); });
}

void Player::SetStopAtEndTime(bool stop) {
  mStopAtEndTime = stop;
  ForEachStream([stop](PlaybackStream& stream) { stream.SetStopAtEndTime(stop); });
}

// Stopping

void Player::StopPending() {
  Playable::StopPending();
  ForEachStream([](PlaybackStream& stream) { stream.StopPending(); });
}

void Player::Stop(bool clearPause) {
  KeepAlive self(this);
  // A player that waits for its restart, paused or not, ended its streaming with the stop that it
  // waits on.
  const bool streaming = !IsStopped() || Has(kStartPending);
  mPreRolling = false;
  Playable::Stop(clearPause);
  ForEachStream([clearPause](PlaybackStream& stream) { stream.Stop(clearPause); });
  mReadyStreamCount = 0;
  mSuppressStartSignals = false;
  if (const auto video = GetVideoPlaybackStream())
    video->SetNumPrefetchFramesToFillForMediaReady(-1);
  if (streaming) RaiseStreamingStateChanged(false);
  if (clearPause) RestoreSuspendedLooping();
}

void Player::StopSynchronous(bool notify, bool flush) {
  KeepAlive self(this);
  // To the host, a player that waits for its restart is still playing.
  if (IsStopped() && !Has(kStartPending | kPaused) && !(notify && mRestartPending)) {
    EndLoop();
    if (!IsScrubbing()) mStreamLoops.Wait();
    return;
  }

  const std::uint32_t run = mRun;
  mRestartPending = false;
  StopPending();
  EndLoop();
  // A change that waits for a seam has been taken up, and the host told of it.
  ApplyChangesAwaitingSeam(true);
  ResetCommandQueue();
  ForEachStream([notify](PlaybackStream& stream) { stream.SetNotifyOnStop(notify); });
  const bool staysPaused = IsPaused() && !notify && GetDoStopRestart();
  Stop(!staysPaused);
  StopStreams(run);
  // The take is over, and the start that follows plays by the list that waited for its end.
  if (!notify) TakeUpPlayListForRestart();

  // The device has stopped, so its input is armed anew.
  if (mInputMonitoringBeforeScrub || IsInputMonitoring()) {
    SetInputMonitoring(false);
    SetInputMonitoring(true);
  }
  if (notify) NotifyStopped(flush, run);
}

// Waits for the streams' loops, unless a slot has started the player again since `run`.
void Player::StopStreams(std::uint32_t run) {
  ForEachStream([&](PlaybackStream& stream) {
    if (IsOvertaken(run)) return;
    stream.StopSynchronous();
    stream.DispatchCommandQueue();
  });
  if (!IsOvertaken(run)) mStreamLoops.Wait();
  if (IsScrubbing() && !mSkipNextScrubPosition) mScrubStartedWhileStopped = true;
}

void Player::NotifyStopped(bool flush, std::uint32_t run) {
  if (IsOvertaken(run)) return;
  SetSpeed(1.0F);
  const auto video = GetVideoPlaybackStream();
  UpdateCurrentFrameAsync(video && video->UpdateFrameOnStopped());
  if (flush) MainThread::Flush();
  if (IsOvertaken(run)) return;
  ++mReportedStops;
  Raise(mStoppedSignal);
  if (!IsOvertaken(run)) ClearPlayListRegions();
}

// Restarting

bool Player::MasterStreamHasSignificantDelay() const {
  const auto master = GetMasterPlaybackStream();
  return master && IsSignificant(master->GetTotalDelay(), master->GetTimeScale());
}

bool Player::GetDoStopRestart() const {
  const auto master = GetMasterPlaybackStream();
  if (!master || StopWouldEndTake()) return false;
  return IsSignificant(master->GetOutputLatency(), master->GetTimeScale()) ||
         MasterStreamHasSignificantDelay() || master->HasPlayListRegions() ||
         master->GetStopRestartOnDynamicPositionChanges();
}

bool Player::StopForRestart(bool force) {
  if (!force && !(IsUnderWay() && GetDoStopRestart())) return false;
  KeepAlive self(this);
  const std::uint32_t stops = mReportedStops;
  mWasStartPending = IsStartPending();
  mOwesStartSignals = IsStartPending() && !mSuppressStartSignals;
  // The host does not see this stop, so its changes must not be lost to it.
  EndLoop();
  DispatchCommandQueue();
  ApplyChangesAwaitingSeam(true);
  StopSynchronous(false, true);
  mRestartFollowsSeek = false;
  // A slot may have started the player meanwhile, or stopped it for good.
  mRestartPending = !IsUnderWay() && !HasReportedStopSince(stops);
  return true;
}

bool Player::Restart() {
  if (!mRestartPending) return true;
  KeepAlive self(this);
  const std::uint32_t run = mRun;
  mWasStartPending = false;
  mSuppressStartSignals = !mOwesStartSignals.exchange(false);
  const std::uint32_t stops = mReportedStops;
  Start();
  if (IsOvertaken(run)) return true;
  mRestartPending = false;
  mSuppressStartSignals = false;
  // A start that the range refused has told the host of its stop already.
  if (!HasReportedStopSince(stops)) Raise(mStoppedSignal);
  return true;
}

// A restart, or a start that resumes a pause, goes on from play that stopped for it: the sound
// fades in again, as after any jump.
void Player::ContinueSoundAtNextStart(bool continues) {
  ForEachStream([continues](PlaybackStream& stream) {
    if (auto* const audio = dynamic_cast<AudioPlaybackStream*>(&stream)) {
      audio->ContinueAtNextStart(continues);
    }
  });
}

// Pausing

void Player::Pause() {
  KeepAlive self(this);
  if (IsRestarting()) {
    PauseForRestart();
    return;
  }
  if (!IsRolling()) return;
  Playable::Pause();
  if (GetDoStopRestart()) {
    ForEachStream([](PlaybackStream& stream) { stream.Pause(); });
    PauseForRestart();
  } else {
    PauseInPlace();
  }
  if (!IsScrubbing()) UpdateCurrentFrameAsync(false);
}

// Leaves the player paused and stopped, for Unpause to restart. A take asked for while a restart
// pre-rolled begins with the resumption.
void Player::PauseForRestart() {
  const bool takePending = IsRecordPending();
  StopForRestart(true);
  // The stop keeps the pause only for a player whose every change is a restart.
  if (mRestartPending) Playable::Pause();
  mWasStartPending = false;
  if (!takePending || !mRestartPending) return;
  // The stop brought the loop back; as for any take, it waits for the take's end.
  if (IsLooping()) {
    mLoopingSuspendedByRecord = true;
    SetLooping(false);
  }
  ForEachStream([](PlaybackStream& stream) { stream.RecordPending(); });
  Playable::RecordPending();
}

void Player::PauseInPlace() {
  const bool synced = mSyncStreamingStateToMasterClock;
  const bool awaits = synced && IsHeard();
  if (awaits) mPauseAgreed.Close();
  ForEachStream([](PlaybackStream& stream) {
    stream.SetRenderPositionChangePending(true);
    stream.Pause();
  });
  if (awaits && !IsStopPending()) AwaitDeviceAgreement();
  EndLoop();
  ApplyQueuedChanges();
  if (!IsPlaying() || !IsPaused()) return;

  // A pause is no stop, even where the audio has reached the end: a resumption from there stops.
  // Nor is it a seek: play that ran on past the range leaves the range as it is.
  if (synced) {
    HoldAtEnd(GetPausedPosition(), GetSpeed());
    SetStreamsTime(&Playable::SetPosition, GetPosition());
  }
  ForEachStream([](PlaybackStream& stream) { stream.Flush(); });
}

// The device plays on through its buffer after a pause, so all that was rendered is heard, and
// play resumes after it. A scrub window is not where the host has put the play head.
long long Player::GetPausedPosition() const {
  const auto master = GetMasterPlaybackStream();
  const long long clock = GetClock().GetPosition();
  // No device has called for a block since the clock last started (the null device never does).
  if (IsScrubbing() || master->GetSamplesPlayed() == mSamplesPlayedAtReset) return clock;
  const long long rendered = master->GetCurrentRenderPosition();
  // A region of a play list may lie anywhere in the media.
  const bool wrapped = master->HasPlayListRegions() || HasAudioWrappedAheadOfClock(clock);
  return ChoosePausedPosition(clock, rendered, GetSpeed() > 0, wrapped);
}

// Whether a restart from `position` goes on from an end of the range, or past it, in the direction
// of play, of a player that runs on past it: it runs on in silence there, with the range kept, as
// play did before the restart.
bool Player::RestartsPastTheEnd(long long position) const {
  if (!mRestartPending || mRestartFollowsSeek || IsPaused() || IsLooping() || mStopAtEndTime)
    return false;
  return GetSpeed() > 0 ? position >= mEndTime : position <= mLoopBackTime;
}

void Player::Unpause() {
  if (!IsPaused()) return;
  KeepAlive self(this);
  const bool forward = GetSpeed() > 0;
  long long position = GetPosition();
  if (IsLooping()) {
    position = std::min(std::max(position, GetLoopBackTime()), GetEndTime());
    // As a start from there does, play goes round.
    if (forward && position == GetEndTime()) position = GetLoopBackTime();
  } else if (!IsRecording() && forward && position >= GetEndTime()) {
    // Also for a player paused for its restart, whose pause came after play had run on past the
    // end.
    StopSynchronous(true, true);
    return;
  }
  if (!IsPlaying()) {
    Restart();
    return;
  }
  // Reverse play from past an end of the range takes the range out to where it resumes, as a
  // restart does; a take runs on past the end without it.
  if (forward) {
    UpdatePosition(position);
    SetStreamsTime(&Playable::SetPosition, position);
  } else {
    MoveTo(position);
  }
  ForEachStream([](PlaybackStream& stream) { stream.ResetPrefetch(kPrefetchResetMilliseconds); });
  RaiseStreamingStateChanged(true);
  if (IsPlaying() && IsPaused()) ResumeInPlace();
}

void Player::ResumeInPlace() {
  EndLoop();
  ++mRun;
  const bool awaits = mSyncStreamingStateToMasterClock && IsHeard();
  EnterPlayingState();
  mAgreedClockStamp = 0;
  if (awaits) mPauseAgreed.Close();
  ForEachStream([](PlaybackStream& stream) {
    stream.SetRenderPositionChangePending(true);
    stream.Unpause();
  });
  ResetForExternalPositionChange(GetPosition());
  if (!ValidateStart(GetPosition())) return;

  // The null device confirms through the loop's clock reads, so the loop must run during the wait.
  mAwaitingDevice = awaits;
  mRunResumedInPlace = awaits ? mRun.load() : 0;
  PostLoop();
  if (awaits) AwaitDeviceAgreement();
  mAwaitingDevice = false;
}

void Player::AwaitDeviceAgreement() { mPauseAgreed.Wait(kDeviceAgreementMilliseconds); }

// The device takes up the pause and the resumption of the player whose sound it plays, and of no
// other: the master clock is valid only for that player, once the device has played a block of it.
bool Player::IsHeard() const {
  const MasterClockFunction readClock = mMasterClockFunction.Get();
  unsigned long long stamp = 0;
  bool latencyIncluded = false;
  bool valid = false;
  if (readClock) readClock(stamp, latencyIncluded, valid);
  return valid;
}

void Player::OnSyncStreamingState(long state) { OnSyncStreamingState(state, 0); }

void Player::OnSyncStreamingState(long state, unsigned long long clockStamp) {
  const bool devicePaused = (static_cast<unsigned long>(state) & kPaused) != 0;
  if (!mSyncStreamingStateToMasterClock || devicePaused != IsPaused()) return;
  if (!devicePaused && !mPauseAgreed.IsOpen()) mAgreedClockStamp = clockStamp;
  // The gate's lock is taken once for each pause in place and each resumption from one, and its
  // waiter holds it for a few instructions.
  const orvcore::threads::RealtimeExemption exemption;
  mPauseAgreed.Open();
}

}  // namespace orvplayer
