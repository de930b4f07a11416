// The loop that keeps every stream on the master clock, and the position that it maintains.
#include <orvplayer/player/transport/player.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>

#include "pipeline/sync/trace_site.h"

namespace orvplayer {
namespace {

constexpr std::chrono::milliseconds kCycleSleep(2);

}  // namespace

// Fresh for each run of the loop.
struct Player::LoopState {
  FrameCounter mCounter;
  unsigned long long mLastTick = 0;  // 0 while no time is being measured.
  unsigned long long mClockStamp = 0;
  bool mClockValid = false;
  bool mFollowsAgreement = false;  // Until the first cycle after the device agreed to resume.
};

void Player::PostLoop() {
  if (const auto executor = GetExecutor()) {
    mProcessFinished.Post(*executor,
                          [self = boost::intrusive_ptr<Player>(this)] { self->Process(); });
  }
}

// Returns when the loop is over, at once when none is posted.
void Player::EndLoop() {
  mAbortProcess = true;
  mLoopWait.Signal();
  mProcessFinished.Wait();
  mAbortProcess = false;
}

// Started waits in the main thread's queue. A stop made on the main thread without a flush raises
// Stopped at once, ahead of it; the host would then hear Started last and take the player for
// playing. So Started is dropped once the host has heard of a stop that came after it.
void Player::RaiseStarted() {
  OnMainThread([stops = mReportedStops.load()](Player& player) {
    if (!player.HasReportedStopSince(stops)) player.mStartedSignal(&player);
  });
}

void Player::Process() {
  if (!mSuppressStartSignals.exchange(false)) RaiseStarted();
  LoopState state;
  const std::uint32_t resumed = mRunResumedInPlace.exchange(0);
  state.mFollowsAgreement = resumed != 0 && resumed == mRun;
  while (IsPlaying() && !IsStopPending() && !mAbortProcess) {
    RunCycle(state);
    // With the host's references gone, only this loop's keeps the player alive.
    if (mRefCount == 1) RequestStop();
    if (!IsStopPending()) mLoopWait.WaitFor(kCycleSleep);
  }
}

void Player::RunCycle(LoopState& state) {
  const TriedLock lock(mCommandQueue.GetDispatchMutex());
  const auto master = GetMasterPlaybackStream();
  if (!lock || !master) return;
  ApplyChangesAwaitingSeam(false);
  DispatchCommandQueue();
  AdvanceMaster(*master, state);
  if (!IsScrubbing()) RetimeStreams(*master);
  // The master stream took a change up only after its render path had reached an edge of the old
  // range, which parted the audio from the clock where the change was judged not to. It goes on
  // from the clock as this cycle left it.
  if (master->TakeStaleJudgement() && !IsScrubbing()) RealignAudio();
  // A change that waited for the clock to go round takes its place from the clock as it is now,
  // with every block that the device has played counted.
  if (mClockWentRound) ApplyChangesAwaitingSeam(false);
}

void Player::AdvanceMaster(PlaybackStream& master, LoopState& state) {
  const MasterClockFunction readClock = mMasterClockFunction.Get();
  if (!readClock) return;
  const unsigned long long now = CurrentTick();
  const double elapsed = state.mLastTick == 0 ? 0.0 : SecondsBetween(state.mLastTick, now);
  const bool awaitingDevice = mAwaitingDevice;
  if (!awaitingDevice) {
    CountFromAgreement(state);
    CountFromFirstValidBlock(state);
  }
  bool latencyIncluded = false;
  const double reported = readClock(state.mClockStamp, latencyIncluded, state.mClockValid);
  state.mLastTick = state.mClockStamp == 0 ? 0 : now;
  if (awaitingDevice) return;

  if (latencyIncluded) mLatencyHold.IgnoreLatency();
  const float speed = GetSpeed();
  const long long frames =
      state.mCounter.Count(master.GetTimeScale(), elapsed, reported, state.mClockValid);
  const long long advance = mLatencyHold.Advance(frames, speed, GetTotalLatency(speed));
  if (state.mClockValid && !IsScrubbing()) {
    const long long before = master.GetPosition();
    master.Tick(advance, IsLooping(), mLoopBackTime, mEndTime, speed);
    const long long after = master.GetPosition();
    if (speed > 0 ? after < before : after > before) mClockWentRound = true;
  }
}

// After a resumption in place the clock counts from the block in which the device took it up. Reads
// made before this thread saw the agreement, or made while it slept, lose nothing.
void Player::CountFromAgreement(LoopState& state) {
  if (!std::exchange(state.mFollowsAgreement, false)) return;
  const unsigned long long stamp = mAgreedClockStamp;
  if (stamp == 0) return;
  state.mClockStamp = stamp;
  state.mCounter.TakeClockAsValid();
}

// Until the loop has read the clock, it counts from the block from which the clock is valid: that
// block is the first of a start that the device played, and it and those after it are heard
// however late this thread first wakes.
void Player::CountFromFirstValidBlock(LoopState& state) {
  if (state.mClockStamp != 0) return;
  const unsigned long long stamp = mClockValidStamp;
  if (stamp == 0) return;
  state.mClockStamp = stamp;
  state.mCounter.TakeClockAsValid();
}

// Every other stream runs ahead of the master by its own output latency.
void Player::RetimeStreams(PlaybackStream& master) {
  const float speed = GetSpeed();
  long long time = master.GetPosition();
  if (mLatencyHold.HasOutputStarted()) time = AdjustMasterTime(time, speed);
  ShareRegionAtClock(master);

  ForEachStream([&](PlaybackStream& stream) {
    if (&stream == &master) return;
    const long long lead = LimitTime(stream.GetOutputLatency());
    const long long position = LimitTime(ToStreamTime(time, stream)) + (speed > 0 ? lead : -lead);
    Clock<long long> clock = stream.GetClock();
    clock.SetPosition(position);
    stream.SetClock(clock);
    gProcessTrace.Write("Sync stream to clock time: ", position);
  });
}

// Makes `time` the position. At the end of the range it stays there, and asks for a stop, unless
// play is paused: the device plays on while a pause gets under way, and only a resumption from
// the end stops.
long long Player::AdjustMasterTime(long long time, float speed) {
  if (HoldAtEnd(time, speed) && !IsPaused()) RequestStop();
  return GetPosition();
}

// Makes `time` the position, but no further than the end of the range where play stops there.
// A loop goes round instead, even from where it stands at its seam. A take runs on past the range,
// but no media lies before the start. True when it is held.
bool Player::HoldAtEnd(long long time, float speed) {
  EndWithPlayList(time);
  const long long limit = speed > 0 ? mEndTime : mLoopBackTime;
  const bool atLimit =
      mStopAtEndTime && !IsLooping() && (speed > 0 ? time >= limit : time <= limit);
  const bool atMediaStart = speed < 0 && IsRecording() && time <= 0;
  UpdatePosition(atLimit ? limit : atMediaStart ? 0 : time);
  return atLimit || atMediaStart;
}

// The loop leaves, and the main thread carries the stop out unless the player has started anew.
void Player::RequestStop() {
  StopPending();
  PostToMainThread([lifeline = mLifeline, run = mRun.load()] {
    const auto player = lifeline.Hold();
    if (player && !player->IsOvertaken(run)) player->StopSynchronous(true, false);
  });
}

void Player::UpdatePosition(long long position) {
  mPreviousPosition = mPosition.exchange(position);
}

void Player::ResetForExternalPositionChange(long long position) {
  const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
  if (const auto master = GetMasterPlaybackStream())
    mSamplesPlayedAtReset = master->GetSamplesPlayed();
  mLatencyHold.Restart();
  mClockValidStamp = 0;
  mPreviousPosition = position;
}

// In time units at `speed`. Recording lines up with the input, which is late by its own latency.
long long Player::GetTotalLatency(float speed) const {
  const auto master = GetMasterPlaybackStream();
  const auto atSpeed = [speed](long long latency) {
    return TruncateTime(static_cast<float>(latency) * std::abs(speed));
  };
  const long long output = atSpeed(master->GetOutputLatency());
  return IsRecording() ? output - atSpeed(master->GetInputLatency()) : output;
}

double Player::GetTimeScaleFactor(long long rate) const {
  return static_cast<double>(rate) / static_cast<double>(GetClock().GetTimeScale());
}

// Whether a change of the range or of looping could part the audio from the clock: rendering has
// already wrapped or come to a halt where the clock has not.
bool Player::NeedCorrectingPositionChange(long long position) const {
  constexpr long long kShortRangeInLatencies = 3;
  const auto master = GetMasterPlaybackStream();
  if (!master || master->HasPlayListRegions()) return false;
  const long long loopBack = LimitTime(GetLoopBackTime());
  const long long end = LimitTime(GetEndTime());
  const long long rendered = LimitTime(master->GetCurrentRenderPosition());
  const bool reverse = GetSpeed() < 0;
  const bool halted =
      !IsLooping() && !IsRecording() && (reverse ? rendered <= loopBack : rendered >= end);
  const long long latency = LimitTime(master->GetUnscaledOutputLatency());
  return HasAudioWrappedAheadOfClock(position) || halted ||
         end - loopBack < kShortRangeInLatencies * latency;
}

// The audio has crossed a seam that the clock at `position` has still to reach.
bool Player::HasAudioWrappedAheadOfClock(long long position) const {
  const auto master = GetMasterPlaybackStream();
  if (!master || master->HasPlayListRegions()) return false;
  const long long loopBack = LimitTime(GetLoopBackTime());
  const long long end = LimitTime(GetEndTime());
  const long long rendered = LimitTime(master->GetCurrentRenderPosition());
  const auto inFirstHalf = [&](long long time) { return time - loopBack < end - time; };
  const auto inSecondHalf = [&](long long time) { return time - loopBack > end - time; };
  return GetSpeed() < 0 ? inSecondHalf(rendered) && inFirstHalf(LimitTime(position))
                        : inFirstHalf(rendered) && inSecondHalf(LimitTime(position));
}

Clock<long long> Player::GetClock() const {
  const auto master = GetMasterPlaybackStream();
  return master ? master->GetClock() : Clock<long long>();
}

long long Player::GetCurrentFrame() const {
  const auto master = GetMasterPlaybackStream();
  const auto video = GetVideoPlaybackStream();
  if (!master || !video) return 0;
  const long long position = mPosition;
  const long long frameLength = video->GetSampleSize();
  if (position >= master->GetDuration()) {
    return std::max(SourceFrameOfTime(video->GetDuration(), frameLength, 1) - 1, 0LL);
  }
  const long long videoTime =
      MultiplyDivide(position, video->GetTimeScale(), master->GetTimeScale());
  return SourceFrameOfTime(videoTime, frameLength, 1);
}

long long Player::GetEndTime() const {
  return TakeRunsOnPastTheEnd() ? GetMasterDuration() : Playable::GetEndTime();
}

}  // namespace orvplayer
