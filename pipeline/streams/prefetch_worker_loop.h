// The worker loop of PlaybackStreamTemplate. Included only where the template is instantiated.
#pragma once

#include <algorithm>
#include <mutex>

#include <orvplayer/pipeline/streams/playback_stream_template.h>
#include <orvplayer/pipeline/sync/main_thread.h>

#include "pipeline/streams/prefetch_pacing.h"
#include "pipeline/sync/scope_exit.h"
#include "pipeline/sync/trace_site.h"

namespace orvplayer {

template <class T>
void PlaybackStreamTemplate<T>::Process() {
  if (!BeginLoop()) return;
  bool stoppedSignalOwed = false;
  {
    const ScopeExit endLoop([this] { EndLoop(); });
    mRunBeganWithStart = IsStartPending();
    mLastFrameDelivered = kNone;
    if (mRunBeganWithStart) PreRollQueues();
    mStreamReady = true;

    while (mPrefetchRunning) mIdleWait.WaitFor(RunCycle());

    DispatchCommandQueue();
    for (const auto& queue : mQueues) {
      queue->GetQueue()->Stop();
      queue->TakeReadyFill();
    }
    mPrefetchResetGate.Open();
    stoppedSignalOwed = mRunBeganWithStart && GetNotifyOnStop();
    // A posted signal goes before the loop ends, so that a flush after StopSynchronous finds it.
    if (stoppedSignalOwed && !MainThread::IsCallingThreadMainThread()) {
      BroadcastStoppedSignal();
      stoppedSignalOwed = false;
    }
  }
  // Its slots run here, and one may arm the next run, which waits for this loop to end.
  if (stoppedSignalOwed) BroadcastStoppedSignal();
}

template <class T>
std::chrono::milliseconds PlaybackStreamTemplate<T>::RunCycle() {
  constexpr std::chrono::milliseconds kScrubSleep(20);
  if (!IsStartPending()) DispatchCommandQueue();
  const auto sleep =
      ShouldRefill() ? RunRefillPass() : std::chrono::milliseconds(mPrefetchSleepTime);
  return IsScrubbing() ? kScrubSleep : sleep;
}

template <class T>
bool PlaybackStreamTemplate<T>::ShouldRefill() const {
  if (IsStartPending() || mPauseWaiting) return false;
  if (IsScrubbing()) return StartPrefetchForScrubbing();
  return !IsPaused() || IsPrefetchResetting();
}

// Whether a stop, a pause or a newer jump has overtaken the filling of `queue`.
template <class T>
bool PlaybackStreamTemplate<T>::MustGiveWay(const PrefetchQueue<T>& queue) const {
  return !mPrefetchRunning || mPauseWaiting || queue.IsJumpPending();
}

// Returns how many frames came of it.
template <class T>
long PlaybackStreamTemplate<T>::Produce(PrefetchQueue<T>& queue, long long count,
                                        bool throughGaps) {
  long produced = 0;
  for (long long attempt = 0; attempt < count && !MustGiveWay(queue); ++attempt) {
    if (queue.GetQueue()->ProcessFrame() >= 0) {
      ++produced;
    } else if (!throughGaps) {
      break;
    }
  }
  return produced;
}

// Fills a queue that has just started. The source is ready only when all of that is rendered: the
// play range would let it report before the frame at the play head is there.
template <class T>
void PlaybackStreamTemplate<T>::FillUntilReady(PrefetchQueue<T>& queue, long count) {
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  if (source.IsAsync()) source.ReportReadyAfter(count);
  GoOnFillingUntilReady(queue, {count, 0});
}

// A pre-padded queue asks for the frame at the play head after others, so a fill that gives way to
// a pause is not yet ready at what it has: it waits for the refill pass after the pause.
template <class T>
void PlaybackStreamTemplate<T>::GoOnFillingUntilReady(PrefetchQueue<T>& queue,
                                                      typename PrefetchQueue<T>::ReadyFill fill) {
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  fill.mRequested += Produce(queue, fill.mCount - fill.mRequested, true);
  if (!source.IsAsync() || !mPrefetchRunning) return;
  if (fill.mRequested < fill.mCount && IsHeldUpByPause(queue)) {
    queue.OweReadyFill(fill);
  } else {
    source.ReportReadyAfter(fill.mRequested);
  }
}

// Whether only a pause stops a fill, which the loop finishes once the pause is over. A jump
// restarts the queue instead, and no refill pass runs before a pre-roll's stream is ready.
template <class T>
bool PlaybackStreamTemplate<T>::IsHeldUpByPause(const PrefetchQueue<T>& queue) const {
  return mPauseWaiting && !queue.IsJumpPending() && !IsStartPending();
}

// Pre-roll

template <class T>
void PlaybackStreamTemplate<T>::PreRollQueues() {
  // A pre-roll does all that a reset left over from the last run would.
  mResetRequested = false;
  mPrefetchResetGate.Open();
  GiveLoopToSources();
  for (const auto& queue : mQueues) {
    if (mPrefetchRunning) PreRollQueue(*queue);
  }
  mLastRefillTick = CurrentTick();
  if (mQueues.empty() || !mQueues.back()->GetPrefetchSource()->IsAsync()) SendStreamReadySignal();
}

template <class T>
void PlaybackStreamTemplate<T>::PreRollQueue(PrefetchQueue<T>& queue) {
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  queue.SetPrePadMedia(GetPrePadMedia());
  queue.SetPrefetchBehind(0);
  queue.TakeJump();
  queue.SetStepSize(1);
  const long long frame = GetCurrentPrefetchFrame(&queue);
  source.SetActualStartTime(mActualStartTime);
  queue.GetQueue()->Start(frame, 1, LoopsMedia(), true);
  source.SetCurrentPlaybackFrame(frame);
  mPreRollStartTick = CurrentTick();

  if (IsPaced(queue)) {
    PreRollPaced(queue);
  } else {
    const long wanted = mNumPrefetchFramesToFill;
    const long size = queue.GetQueue()->GetSize();
    FillUntilReady(queue, wanted > 0 ? std::min(wanted, size) : size);
    NotePreRollDuration();
  }
  queue.SetLastRefillTick(CurrentTick());
}

template <class T>
bool PlaybackStreamTemplate<T>::PreRollPaced(PrefetchQueue<T>& queue) {
  const long long batch = TruncateTime(GetFramesPerSecond() * kPreRollBatchSeconds);
  return DoPreRollLoop(&queue,
                       static_cast<long>(std::min<long long>(batch, queue.GetQueue()->GetSize())),
                       kPreRollBatchSeconds);
}

template <class T>
bool PlaybackStreamTemplate<T>::DoPreRollLoop(PrefetchQueue<T>* queue, long batch,
                                              double /*unused*/) {
  PrefetchSource<T>& source = *queue->GetPrefetchSource();
  StreamPrefetchQueue<T>& frames = *queue->GetQueue();
  batch = std::max(batch, 1L);
  const long long startFrame = GetCurrentFrame();
  // Only a start waits for the whole pre-roll. Otherwise the picture goes on with the first frame,
  // while the loop fills the queue with a second of play.
  const bool started = !IsStartPending();
  if (started) source.ReportReadyAfter(1);
  const long long most =
      std::min<long long>({source.GetBuffersToFillBeforeReady(), source.GetNumPrefetchBuffers(),
                           source.GetPlayRangeInFrames() + 1});

  // Each batch spans half a second of play at the step that the renderer's pace calls for. One that
  // comes up short has reached the end of the media, the loop or the window.
  long requested = 0;
  bool overtaken = false;
  mFirstFrameCameLate = false;
  for (bool whole = true; whole && !MustGiveWay(*queue);) {
    const double elapsed = SecondsSince(source.GetPreRollStartTimeStamp());
    const long long step = queue->GetStepSize();
    const long long rendered =
        frames.GetNumberOfFramesInQueue(started ? GetCurrentFrame() : startFrame);
    // A step so large that a second of play holds no frame at it still asks for one.
    const long long enough = started ? std::min(most, std::max(FramesOfASecond(step), 1LL)) : most;
    if (rendered >= enough || elapsed > source.GetMaxPreRollTime()) break;
    source.StartRenderTimer();
    const long count = static_cast<long>(std::max(batch / step, 1LL));
    const long produced = Produce(*queue, count, true);
    if (produced == 0) break;
    whole = produced == count;
    // The first answer at a new place may have taken a seek to a key frame. In forward play the
    // frames after it follow on from it, so the step is timed from there; in reverse every key
    // frame passed takes a seek again. The lead, which must allow for a seek, is timed from the
    // batch's start.
    long seekRenders = 0;
    double seekSeconds = 0;
    if (requested == 0) {
      mFirstFrameCameLate = !TimeFirstFrame(*queue, startFrame);
      overtaken = mFirstFrameCameLate || !GainsOnPlay(*queue, startFrame);
      if (overtaken) break;
      if (GetSpeed() > 0) {
        source.TakeRenderTimerSnapShot(seekRenders, seekSeconds);
        source.StartRenderTimer();
      }
    }
    requested += produced;
    AwaitRenders(*queue, requested, [&] { return !frames.HasRequestsOutstanding(); });
    // A batch that the pre-roll's time ran out on timed a stall, not the renderer.
    overtaken = HasFallenBehindPlay(*queue);
    if (frames.HasRequestsOutstanding() || overtaken) break;
    long renders = 0;
    double seconds = 0;
    source.TakeRenderTimerSnapShot(renders, seconds);
    // A batch that came with its first answer, as from a renderer that answers inside its
    // requests, has only the whole of it to time.
    const bool cameWithFirst = renders == 0;
    MeasureRenderer(*queue, cameWithFirst ? seconds + seekSeconds : seconds,
                    cameWithFirst ? seekRenders : renders);
    MeasureRenderLead(seconds + seekSeconds, renders + seekRenders);
  }
  // A pre-roll takes all that there is, so a queue that is low now says nothing about the renderer.
  // Nor does a frame that play reached while the pre-roll was still asking for it.
  queue->SetRanDry(true);
  if (started) queue->SetPrefetchBehind(0);
  // Unless its first frame has made the source ready already.
  if (mPrefetchRunning) source.ReportReadyAfter(0);
  return overtaken;
}

// The first answer of a pre-roll tells how far ahead the next jump must look: at a new place it
// may take a seek, or wait for a render under way. One that came only once play had passed it, as
// after a stall or a seek to a key frame far back, timed that rather than the renderer. When
// nothing else that the batch asks for lies ahead of play, those frames would come late too: false,
// and the restart goes again from where play is. Frames still on their way ahead of play come at
// the renderer's pace, and the pre-roll waits for them: a restart would throw them away and have
// the renderer move again. `frame` is where play was as the pre-roll began.
template <class T>
bool PlaybackStreamTemplate<T>::TimeFirstFrame(PrefetchQueue<T>& queue, long long frame) {
  const StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  const auto answered = [&] {
    return frames.GetNumberOfFramesInQueue(frame) > 0 || !frames.HasRequestsOutstanding();
  };
  AwaitRenders(queue, 1, answered);
  if (MustGiveWay(queue) || !answered()) return true;
  if (HasFallenBehindPlay(queue)) {
    return frames.GetNumberOfRequestsOutstanding(GetCurrentFrame()) > 0;
  }
  const double seconds = SecondsSince(queue.GetPrefetchSource()->GetPreRollStartTimeStamp());
  mPreRollDuration = SecondsToTime(seconds, GetTimeScale());
  return true;
}

// After a first frame that came once play had passed it, the next answer tells whether the frames
// still on their way can reach play: only where the renderer gains on it, answering more frames
// than play passes at the step meanwhile.
template <class T>
bool PlaybackStreamTemplate<T>::GainsOnPlay(PrefetchQueue<T>& queue, long long frame) {
  if (!HasFallenBehindPlay(queue)) return true;
  const StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  const long long answered = frames.GetNumberOfFramesInQueue(frame);
  const long long playedFrom = GetCurrentFrame();
  AwaitRenders(queue, answered + 1, [&] {
    return frames.GetNumberOfFramesInQueue(frame) > answered || !frames.HasRequestsOutstanding();
  });
  if (MustGiveWay(queue) || !HasFallenBehindPlay(queue)) return true;
  const long long gained = frames.GetNumberOfFramesInQueue(frame) - answered;
  return gained * queue.GetStepSize() > std::abs(GetCurrentFrame() - playedFrom);
}

// The step at which the renderer keeps up with play.
template <class T>
void PlaybackStreamTemplate<T>::MeasureRenderer(PrefetchQueue<T>& queue, double seconds,
                                                long long rendered) {
  if (rendered <= 0) return;
  queue.SetSecondsPerRender(seconds / static_cast<double>(rendered));
  const long long step =
      StepForRenderRate(GetFramesPerSecond() * std::abs(GetSpeed()), seconds, rendered);
  SetPrefetchStepSize(&queue, std::max(step, 1LL));
}

// The lead that a queue which fell behind gives the renderer: while it renders one frame, it may be
// in the middle of another.
template <class T>
void PlaybackStreamTemplate<T>::MeasureRenderLead(double seconds, long long rendered) {
  if (rendered <= 0) return;
  constexpr double kRendersOfLead = 2;
  mRenderLead =
      SecondsToTime(kRendersOfLead * seconds / static_cast<double>(rendered), GetTimeScale());
}

// A renderer that has slowed since it was measured, or had to seek, took `seconds` for a first
// frame that play overtook. The next batch that completes measures the lead again.
template <class T>
void PlaybackStreamTemplate<T>::LengthenRenderLead(double seconds) {
  mRenderLead = std::max(mRenderLead.load(), SecondsToTime(seconds, GetTimeScale()));
}

// The frames that a queue holds for a second of play at `step`.
template <class T>
long long PlaybackStreamTemplate<T>::FramesOfASecond(long long step) const {
  const double frameRate = GetFramesPerSecond();
  return pacing::FramesOfASecondAt(frameRate, frameRate * std::abs(GetSpeed()), step);
}

// Whether play runs on while the queue restarts.
template <class T>
bool PlaybackStreamTemplate<T>::IsPlayingOn() const {
  return !IsStartPending() && !IsPaused();
}

// Whether play runs on and has passed every frame that the queue has.
template <class T>
bool PlaybackStreamTemplate<T>::HasFallenBehindPlay(const PrefetchQueue<T>& queue) const {
  return IsPlayingOn() && queue.GetQueue()->GetNumberOfFramesInQueue(GetCurrentFrame()) == 0;
}

// Waits until `isDone`, the pre-roll's time is up or it must give way. The source wakes the wait
// once it has had `answers` answers since it started.
template <class T>
template <class Done>
void PlaybackStreamTemplate<T>::AwaitRenders(PrefetchQueue<T>& queue, long long answers,
                                             const Done& isDone) {
  constexpr long long kMillisecondsPerSecond = 1000;
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  source.SetPreRollParameters(&mPreRollGate, answers);
  while (true) {
    // Closed before the test, so that whatever ends the wait after the test opens it.
    mPreRollGate.Close();
    const double secondsLeft =
        source.GetMaxPreRollTime() - SecondsSince(source.GetPreRollStartTimeStamp());
    if (secondsLeft < 0 || MustGiveWay(queue) || isDone()) break;
    mPreRollGate.Wait(static_cast<long>(SecondsToTime(secondsLeft, kMillisecondsPerSecond) + 1));
  }
  mPreRollGate.Open();
}

template <class T>
void PlaybackStreamTemplate<T>::PreRollMediaSynchronous() {
  boost::function<void()> preRoll = [this] {
    if (!mPrefetchRunning) {
      WaitForLoopToEnd();
      for (const auto& queue : mQueues) PreRollQueueSynchronous(*queue);
    }
    PreRollMedia();
  };
  // On the main thread a source's signals are raised at once, and a slot may stop or start the
  // stream. So they wait until it is armed.
  for (const auto& queue : mQueues) {
    preRoll = [&queue, preRoll] { queue->GetPrefetchSource()->PostponeSignalsDuring(preRoll); };
  }
  preRoll();
}

template <class T>
void PlaybackStreamTemplate<T>::PreRollQueueSynchronous(PrefetchQueue<T>& queue) {
  StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  queue.SetPrefetchBehind(0);
  queue.SetStepSize(1);
  frames.Start(GetCurrentPrefetchFrame(&queue), 1, LoopsMedia(), false);
  if (source.IsAsync()) source.ReportReadyAfter(frames.GetSize());
  long requested = 0;
  for (long attempt = 0; attempt < frames.GetSize(); ++attempt) {
    if (frames.ProcessFrame() >= 0) ++requested;
  }
  if (source.IsAsync()) source.ReportReadyAfter(requested);
  queue.SetLastRefillTick(CurrentTick());
}

// Readiness

template <class T>
void PlaybackStreamTemplate<T>::NotePreRollDuration() {
  mPreRollDuration = SecondsToTime(SecondsSince(mPreRollStartTick), GetTimeScale());
}

// The worker loop or the main thread does this, whichever comes first: a busy host must not keep a
// queue that has been refilled from playing.
template <class T>
void PlaybackStreamTemplate<T>::NoteSourceReady(PrefetchQueue<T>& queue) {
  if (queue.GetQueue()->IsReady()) return;
  // A pre-roll that was cut short does not tell how long the next will take. A paced one has
  // measured its renderer itself.
  if (!MustGiveWay(queue) && !IsPaced(queue)) NotePreRollDuration();
  SetQueueFilled(&queue);
  queue.GetQueue()->SetReady(1);
}

template <class T>
void PlaybackStreamTemplate<T>::OnSourceReady(PrefetchSource<T>* source) {
  for (const auto& queue : mQueues) {
    if (queue->GetPrefetchSource() == source) NoteSourceReady(*queue);
  }
  SendStreamReadySignal();
}

// Refilling

template <class T>
void PlaybackStreamTemplate<T>::ResetPrefetch(long milliseconds) {
  if (mQueues.empty()) return;
  const std::lock_guard lock(mStreamMutex);
  mResetRequested = true;
  mPrefetchResetGate.Close();
  mIdleWait.Signal();
  mPrefetchResetGate.Wait(milliseconds);
}

template <class T>
std::chrono::milliseconds PlaybackStreamTemplate<T>::RunRefillPass() {
  const std::lock_guard lock(mPrefetchMutex);
  std::chrono::milliseconds sleep(mPrefetchSleepTime);
  // Once one queue restarts, every later one does.
  bool restarting = mResetRequested.exchange(false) || IsPrefetchResetting();
  for (const auto& queue : mQueues) {
    const PrefetchSource<T>& source = *queue->GetPrefetchSource();
    if (source.IsAsync() && source.IsReady()) NoteSourceReady(*queue);
    restarting = restarting || NeedsRestart(*queue);
    // A restart begins a fill of its own.
    const auto owed = queue->TakeReadyFill();
    if (restarting) {
      RestartQueue(*queue);
    } else if (owed) {
      GoOnFillingUntilReady(*queue, *owed);
    }
    RefillQueue(*queue, restarting, sleep);
    RetryFailedFrames(*queue);
  }
  // A reset that was asked for during this pass needs the next one.
  if (restarting && !mResetRequested) mPrefetchResetGate.Open();
  return sleep;
}

template <class T>
bool PlaybackStreamTemplate<T>::NeedsRestart(const PrefetchQueue<T>& queue) const {
  const bool stillRestarting = queue.GetPrefetchSource()->IsAsync() && !queue.GetQueue()->IsReady();
  return (queue.GetPrefetchBehind() != 0 || queue.IsJumpPending()) && !stillRestarting;
}

template <class T>
void PlaybackStreamTemplate<T>::RestartQueue(PrefetchQueue<T>& queue) {
  mPrefetchResetGate.Close();
  // The device thread finds the miss, but must not run the host's trace sink.
  if (mPrefetchCorrection && queue.GetPrefetchBehind() != 0) {
    gPlayerTrace.Write("Prefetch behind detected");
  }
  // Like a jump, play that left the loop, or came round a new one, before the window followed it
  // says nothing about the renderer.
  const bool jumped = queue.TakeJump() || queue.GetQueue()->IsLoopChangePending();
  const bool ahead = (jumped || queue.GetPrefetchBehind() != 0) && !mPrefetchCorrection;
  const long long step =
      ahead ? StepAfterFallingBehind(queue.GetStepSize(), jumped || mForceStepSizeOne) : 1;
  queue.SetStepSize(step);
  // A jump looks ahead by what a first frame took, which may take a seek; a queue that fell behind
  // by what the renderer takes for a frame.
  const long long frame = ahead ? GetFrameAfterLead(queue, jumped ? mPreRollDuration : mRenderLead)
                                : GetCurrentPrefetchFrame(&queue);
  StartQueueAt(queue, frame, step);
  if (IsPaced(queue)) {
    // A pre-roll that waited out a stall of the renderer, or a seek, has nothing that play has not
    // passed. It goes again from where play is now, with the renderer free and in place. So does
    // one that play overtook before the rest of its frames came: it has not measured the renderer.
    // In reverse, where it goes may lie before the key frame of the frame that it waited for, and
    // its first frame take a seek that play overtakes too: then it goes once more, with the
    // renderer in place at last. Once it has gone again the renderer was free, so a first frame
    // that came late tells the lead that it needs now.
    bool overtaken = PreRollPaced(queue);
    const auto goesAgain = [&](long long from) {
      const bool answered = queue.GetQueue()->GetNumberOfFramesInQueue(from) > 0;
      return ahead && answered && (overtaken || HasFallenBehindPlay(queue)) && !MustGiveWay(queue);
    };
    const int most = GetSpeed() < 0 ? 2 : 1;
    long long from = frame;
    int goes = 0;
    for (; goes < most && (goes == 0 || mFirstFrameCameLate) && goesAgain(from); ++goes) {
      from = GetFrameAfterLead(queue, mRenderLead);
      StartQueueAt(queue, from, queue.GetStepSize());
      overtaken = PreRollPaced(queue);
    }
    if (goes > 0 && mFirstFrameCameLate) {
      LengthenRenderLead(SecondsSince(queue.GetPrefetchSource()->GetPreRollStartTimeStamp()));
    }
  }
  if (mPrefetchCorrection) FillUntilReady(queue, queue.GetQueue()->GetSize());
  queue.SetLastRefillTick(CurrentTick());
}

// Where play will be once the renderer has had `lead`, in time units.
template <class T>
long long PlaybackStreamTemplate<T>::GetFrameAfterLead(PrefetchQueue<T>& queue, long long lead) {
  const StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  const long long leadFrames = SourceFrameOfTime(lead, 0, GetSampleSize());
  return FrameAfterPreRoll(GetCurrentPrefetchFrame(&queue), IsPaused() ? 0 : leadFrames, GetSpeed(),
                           IsLooping(), frames.GetLoopBackFrame(), frames.GetEndFrame());
}

template <class T>
void PlaybackStreamTemplate<T>::StartQueueAt(PrefetchQueue<T>& queue, long long frame,
                                             long long step) {
  StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  frames.Stop();
  {
    // No command may change the loop between reading it here and handing it to the source.
    const std::lock_guard lock(mCommandQueue.GetDispatchMutex());
    const bool looping = LoopsMedia();
    GiveRangeToSource(queue, looping ? GetLoopBackTime() : 0,
                      looping ? GetEndTime() : GetDuration());
    frames.Start(frame, step, looping, mRunBeganWithStart);
  }
  mPreRollStartTick = CurrentTick();
}

template <class T>
void PlaybackStreamTemplate<T>::RefillQueue(PrefetchQueue<T>& queue, bool restarted,
                                            std::chrono::milliseconds& sleep) {
  PrefetchSource<T>& source = *queue.GetPrefetchSource();
  const bool paced = !mPrefetchCorrection && source.GetLastFrameQueued() != kNone;
  const long long count = paced ? PaceRefill(queue, sleep) : queue.GetQueue()->GetSize();
  RecyclePrefetchBuffers(queue.GetQueue());
  source.SetCurrentPlaybackFrame(GetCurrentPrefetchFrame(&queue));

  // A frame that the window holds already leaves a gap; audio must not wait a pass for the next.
  const bool throughGaps = mPrefetchCorrection && source.FollowsPlayList();
  queue.SetRanDry(Produce(queue, count, throughGaps) < count);

  if (!restarted) return;
  if (!source.IsAsync()) {
    SetQueueFilled(&queue);
    return;
  }
  if (source.IsReady()) NoteSourceReady(queue);
  // The play head has jumped again meanwhile.
  if (queue.IsJumpPending()) mIdleWait.Signal();
}

// A short loop plays from the window, where a failure would otherwise last for good. Straight play
// looks a picture up once, so only a loop has it asked for again; audio is read once a block.
template <class T>
void PlaybackStreamTemplate<T>::RetryFailedFrames(PrefetchQueue<T>& queue) {
  constexpr std::uint32_t kPictureMisses = 2;
  constexpr std::uint32_t kAudioMisses = 32;
  // Until then a second answer for one frame would count towards "ready".
  if (!queue.GetPrefetchSource()->IsReady() || MustGiveWay(queue)) return;
  queue.GetQueue()->RetryFailedFrames(mPrefetchCorrection ? kAudioMisses : kPictureMisses);
}

// Adapts the step and the sleep, and returns how many frames to ask for.
template <class T>
long long PlaybackStreamTemplate<T>::PaceRefill(PrefetchQueue<T>& queue,
                                                std::chrono::milliseconds& sleep) {
  const StreamPrefetchQueue<T>& frames = *queue.GetQueue();
  const PrefetchSource<T>& source = *queue.GetPrefetchSource();
  const long long frame = GetCurrentFrame();
  const long long outstanding = frames.GetNumberOfRequestsOutstanding(frame);
  // Near the end of the media, or in a short loop, a queue runs low however fast the renderer is.
  const bool exhausted = queue.RanDry() && outstanding == 0;
  // A pre-roll restarts the count, and changes the step, which ends a hold.
  const std::uint32_t answers = source.GetRenderedFramesCounter();
  auto hold = queue.GetHold();
  if (hold && answers < hold->mAnswers) hold.reset();
  const RefillPace pace = ChooseRefillPace({
      .mFrameRate = source.IsAsync() ? GetFramesPerSecond() : static_cast<double>(frames.GetSize()),
      .mStep = std::max(queue.GetStepSize(), 1LL),
      .mRendered = frames.GetNumberOfFramesInQueue(frame),
      .mOutstanding = outstanding,
      .mMayAdapt = mLastFrameDelivered != kNone && queue.GetPrefetchBehind() == 0 && !exhausted,
      .mMaxSecondsAhead = source.GetMaxPreRollTime(),
      .mFramesPlayedPerSecond = GetFramesPerSecond() * std::abs(GetSpeed()),
      .mSecondsSinceRefill = SecondsSince(queue.GetLastRefillTick()),
      .mSecondsPerRender = queue.GetSecondsPerRender(),
      .mAnsweredInHold = hold ? static_cast<long long>(answers - hold->mAnswers) : -1,
      .mPlayedInHold = hold ? std::abs(frame - hold->mFrame) : -1,
      .mOwedInHold = hold ? hold->mOutstanding : -1,
  });
  if (pace.mStep != queue.GetStepSize()) queue.SetStepSize(pace.mStep);
  if (!pace.mHeld) {
    queue.SetHold(std::nullopt);
  } else if (!hold) {
    queue.SetHold(typename PrefetchQueue<T>::Hold{answers, frame, outstanding});
  }
  if (pace.mFramesToRequest > 0) {
    mLastRefillTick = CurrentTick();
    queue.SetLastRefillTick(mLastRefillTick);
  }
  sleep = pace.mSleep;
  return pace.mFramesToRequest;
}

template <class T>
void PlaybackStreamTemplate<T>::RecyclePrefetchBuffers(
    boost::shared_ptr<StreamPrefetchQueue<T>> queue) {
  if (queue) queue->DispatchRecycleBufferQueue();
}

}  // namespace orvplayer
