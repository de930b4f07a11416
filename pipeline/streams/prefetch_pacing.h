// The decisions of a paced worker loop, as functions of plain values.
#pragma once

#include <algorithm>
#include <chrono>

#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

struct QueueFill {
  double mFrameRate;       // Frames per second at step 1.
  long long mStep;         // At least 1.
  long long mRendered;     // Frames ahead of the play head.
  long long mOutstanding;  // Requests ahead of the play head.
  bool mMayAdapt;          // Whether the fill says anything about the renderer's pace.
  double mMaxSecondsAhead;
  double mFramesPlayedPerSecond;  // At the current speed.
  double mSecondsSinceRefill;     // Real time since frames were last asked for.
  double mSecondsPerRender = 0;   // As last measured; 0 while unknown.
  // Since a low queue began to keep its step: frames answered, and frames played at step 1; and
  // the requests on their way as it began. Negative while it does not.
  long long mAnsweredInHold = -1;
  long long mPlayedInHold = -1;
  long long mOwedInHold = -1;
};

struct RefillPace {
  long long mStep;
  long long mFramesToRequest;
  std::chrono::milliseconds mSleep;
  bool mHeld = false;  // Whether a low queue keeps its step.
};

namespace pacing {

constexpr long long kUsualRequest = 2;
// Faster play skips frames whatever the renderer can do.
constexpr double kMaxUnsteppedSpeed = 2;
constexpr long long kMinSleepMilliseconds = 50;
constexpr long long kMaxSleepMilliseconds = 60'000;
constexpr double kMillisecondsPerSecond = 1000;

// Frames per second that a queue prefetches at `step`.
inline double RateAt(const QueueFill& fill, long long step) {
  return fill.mFrameRate / static_cast<double>(step);
}

// A queue at the low mark takes a larger step, at the high mark a smaller. Both are in frames, and
// hold less than a second of play at step + 1 and at step. Below speed 1 frames last longer.
struct Marks {
  long long mLow;
  long long mHigh;
};
inline long long FramesOfASecondAt(double frameRate, double framesPlayedPerSecond, long long step) {
  const double perSecond =
      framesPlayedPerSecond > 0 ? std::min(framesPlayedPerSecond, frameRate) : frameRate;
  return TruncateTime(perSecond / static_cast<double>(step));
}
inline Marks MarksAt(const QueueFill& fill, long long step) {
  return {FramesOfASecondAt(fill.mFrameRate, fill.mFramesPlayedPerSecond, step + 1),
          FramesOfASecondAt(fill.mFrameRate, fill.mFramesPlayedPerSecond, step)};
}

// The frames a second that a refill keeps up with: those that play, but never fewer than at speed
// 1, and faster play skips frames whatever the renderer can do.
inline double FramesWanted(const QueueFill& fill) {
  return std::max(fill.mFrameRate,
                  std::min(kMaxUnsteppedSpeed * fill.mFrameRate, fill.mFramesPlayedPerSecond));
}

// One frame's time at `step`, within bounds.
inline long long SleepMillisecondsAt(const QueueFill& fill, long long step) {
  return std::clamp(TruncateTime(kMillisecondsPerSecond / RateAt(fill, step)),
                    kMinSleepMilliseconds, kMaxSleepMilliseconds);
}

// Frames at `step` that come at `framesPerSecond` during one sleep.
inline double PerSleepAt(const QueueFill& fill, double framesPerSecond, long long step) {
  return framesPerSecond / static_cast<double>(step) *
         static_cast<double>(SleepMillisecondsAt(fill, step)) / kMillisecondsPerSecond;
}

// What a pass asks for when the queue is not nearly full. Two frames a pass cannot keep up with 40
// a second, so there an idle renderer is asked for what plays during a sleep, and two more. At
// twice the speed and faster, two frames a pass are what plays: a renderer that is down to its last
// request is asked for one more, so that a low queue regains, and a busier one for no more than
// plays, so that its requests do not pile up ahead of a larger step.
inline long long UsualRequestAt(const QueueFill& fill, long long step) {
  const double due = PerSleepAt(fill, FramesWanted(fill), step);
  const bool idle = fill.mOutstanding == 0;
  if (idle && due >= kUsualRequest) return TruncateTime(due) + kUsualRequest;
  const bool playTakesAPass = fill.mFramesPlayedPerSecond >= kMaxUnsteppedSpeed * fill.mFrameRate;
  return playTakesAPass && fill.mOutstanding < kUsualRequest ? kUsualRequest + 1 : kUsualRequest;
}

}  // namespace pacing

// The frames that play while one is rendered, rounded, at `frameRate` frames played a second. 0 for
// a fast renderer.
inline long long StepForRenderRate(double frameRate, double elapsedSeconds, long long rendered) {
  return TruncateTime(frameRate * elapsedSeconds / static_cast<double>(rendered) + 0.5);
}

// The least step at which a renderer of the measured pace gains on play; 0 while unmeasured.
inline long long StepThatGainsOnPlay(const QueueFill& fill) {
  if (fill.mSecondsPerRender <= 0) return 0;
  return TruncateTime(fill.mFramesPlayedPerSecond * fill.mSecondsPerRender) + 1;
}

// A renderer that keeps up only with every second frame or fewer is near its pace, and a low queue
// whose requests are on their way keeps a step at which that pace gains on play: they refill it,
// and a step a pass would overshoot before they land. (One that keeps up with every frame and runs
// low has met a render far slower than its pace, as a key frame's decode in reverse, and takes the
// larger step.) But a measure is taken in a pre-roll, and the renderer may have slowed since.
// Where its answers since, at the step, fall behind what has played by more than a frame and what
// plays while the requests that were on their way render at the measured pace, it has, and the
// queue takes the larger step after all. So it does once it is down to half its low mark: what is
// on its way does not refill it in time, and a queue that runs dry restarts with the picture
// standing.
inline bool HoldsStep(const QueueFill& fill) {
  const long long gains = StepThatGainsOnPlay(fill);
  const bool gainsAtStep = fill.mOutstanding > 0 && gains > 1 && fill.mStep >= gains &&
                           2 * fill.mRendered > pacing::MarksAt(fill, fill.mStep).mLow;
  if (!gainsAtStep || fill.mAnsweredInHold < 0) return gainsAtStep;
  const double owed =
      static_cast<double>(fill.mOwedInHold) * fill.mSecondsPerRender * fill.mFramesPlayedPerSecond;
  const auto answered = static_cast<double>((fill.mAnsweredInHold + 1) * fill.mStep);
  return answered + owed >= static_cast<double>(fill.mPlayedInHold);
}

// Whether a queue at or below its low mark keeps its step.
inline bool KeepsStepWhileLow(const QueueFill& fill) {
  return fill.mRendered <= pacing::MarksAt(fill, fill.mStep).mLow && HoldsStep(fill);
}

// A queue that runs low takes a larger step, a full one a smaller.
//
// A low queue keeps its step when the renderer is idle and a refill asks for more than has played
// since the last one: it fills up by itself. The time is real, since a renderer that answers inside
// the request looks idle however slow it is. And a refill tops the queue up to the high mark, from
// which a sleep's play takes it again: with an idle renderer that counts as full. A sleep is cut to
// whole milliseconds, so what it plays rounds to the nearest frame. A full queue says only that the
// renderer keeps up at this step: it takes a smaller one only where its renders are fast enough.
inline long long ChooseStep(const QueueFill& fill) {
  const pacing::Marks marks = pacing::MarksAt(fill, fill.mStep);
  const bool idle = fill.mOutstanding == 0;
  const double playedSinceRefill = fill.mFramesPlayedPerSecond * fill.mSecondsSinceRefill;
  const double covered = static_cast<double>(pacing::UsualRequestAt(fill, fill.mStep) * fill.mStep);
  const bool recovers = idle && playedSinceRefill < covered;
  const double playedPerSleep = pacing::PerSleepAt(fill, fill.mFramesPlayedPerSecond, fill.mStep);
  const long long toppedUp = fill.mRendered + (idle ? TruncateTime(playedPerSleep + 0.5) : 0);
  if (!fill.mMayAdapt) return fill.mStep;
  if (fill.mRendered <= marks.mLow && !recovers && !KeepsStepWhileLow(fill)) {
    return fill.mStep + 1;
  }
  const bool keepsUpBelow =
      StepForRenderRate(fill.mFramesPlayedPerSecond, fill.mSecondsPerRender, 1) < fill.mStep;
  if (toppedUp >= marks.mHigh && fill.mStep > 1 && keepsUpBelow) return fill.mStep - 1;
  return fill.mStep;
}

// Frames to ask for at `step`: none while more than the longest pre-roll is in flight, only what
// reaches the high mark when that is near, and never fewer than the frames that the step skips.
inline long long ChooseRequest(const QueueFill& fill, long long step) {
  const pacing::Marks marks = pacing::MarksAt(fill, fill.mStep);
  const long long inFlight = fill.mRendered + fill.mOutstanding;
  const long long most =
      SecondsToTime(fill.mMaxSecondsAhead, TruncateTime(pacing::RateAt(fill, step)));
  if (inFlight > most) return 0;
  const long long shortfall = marks.mHigh - inFlight;
  const bool nearlyFull = shortfall > 0 && shortfall <= (marks.mHigh - marks.mLow) / 2;
  return std::max(nearlyFull ? shortfall : pacing::UsualRequestAt(fill, step), step - 1);
}

// Holds about a second of frames. A hold counts on the requests that were on their way as it
// began, and two more: a renderer that has slowed answers fewer than are asked for, and a pile of
// requests would have to be rendered, or thrown away, before the larger step could show. One that
// is down to its last request has no pile, and is asked for one more as ever.
inline RefillPace ChooseRefillPace(const QueueFill& fill) {
  const long long step = ChooseStep(fill);
  const bool held = fill.mMayAdapt && step == fill.mStep && KeepsStepWhileLow(fill);
  long long request = ChooseRequest(fill, step);
  if (held && fill.mOwedInHold >= 0 && fill.mOutstanding >= pacing::kUsualRequest) {
    request = std::min(request,
                       std::max(fill.mOwedInHold + pacing::kUsualRequest - fill.mOutstanding, 0LL));
  }
  return {step, request, std::chrono::milliseconds(pacing::SleepMillisecondsAt(fill, step)), held};
}

// The largest step that falling behind leads to.
constexpr long long kMaxGrownStep = 16;

// A queue that fell behind comes back with a larger step, unless the play head only jumped.
constexpr long long StepAfterFallingBehind(long long step, bool jumped) {
  if (jumped) return 1;
  return step > 0 && step < kMaxGrownStep ? step + 1 : step;
}

// Where the play head will be once `preRollFrames` have played. A loop, from `loopBackFrame` to
// `endFrame`, the last frame that it shows, goes round at either edge.
inline long long FrameAfterPreRoll(long long frame, long long preRollFrames, float speed,
                                   bool looping, long long loopBackFrame, long long endFrame) {
  frame += TruncateTime(static_cast<float>(preRollFrames) * speed);
  const long long length = endFrame - loopBackFrame + 1;
  if (looping && length > 0 && frame > endFrame) {
    return loopBackFrame + (frame - endFrame - 1) % length;
  }
  if (looping && length > 0 && frame < loopBackFrame) {
    return endFrame - (loopBackFrame - frame - 1) % length;
  }
  return std::clamp(frame, 0LL, std::max(endFrame, 0LL));
}

}  // namespace orvplayer
