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
};

struct RefillPace {
  long long mStep;
  long long mFramesToRequest;
  std::chrono::milliseconds mSleep;
};

// Holds about a second of frames. A queue that runs low takes a larger step, a full one a smaller.
inline RefillPace ChooseRefillPace(const QueueFill& fill) {
  constexpr long long kUsualRequest = 2;
  // Faster play skips frames whatever the renderer can do.
  constexpr double kMaxUnsteppedSpeed = 2;
  constexpr long long kMinSleepMilliseconds = 50;
  constexpr long long kMaxSleepMilliseconds = 60'000;

  const auto rateAt = [&](long long step) { return fill.mFrameRate / static_cast<double>(step); };
  const long long low = TruncateTime(rateAt(fill.mStep + 1));
  const long long high = TruncateTime(rateAt(fill.mStep));
  const auto sleepAt = [&](long long step) {
    return std::clamp(TruncateTime(1.0 / rateAt(step) * 1000.0), kMinSleepMilliseconds,
                      kMaxSleepMilliseconds);
  };

  const auto perPass = [&](double rate, long long step) {
    return rate * static_cast<double>(sleepAt(step)) / 1000.0;
  };
  // Two frames a pass cannot keep up with 40 a second, so there an idle renderer is asked for more.
  const bool idle = fill.mOutstanding == 0;
  const double framesWanted = std::max(
      fill.mFrameRate, std::min(kMaxUnsteppedSpeed * fill.mFrameRate, fill.mFramesPlayedPerSecond));
  const auto usualRequestAt = [&](long long step) {
    const double due = perPass(framesWanted / static_cast<double>(step), step);
    return idle && due >= kUsualRequest ? TruncateTime(due) + kUsualRequest : kUsualRequest;
  };

  // A queue that is asked for more than is played fills up by itself.
  const bool recovers = idle && perPass(fill.mFramesPlayedPerSecond, fill.mStep) <
                                    static_cast<double>(usualRequestAt(fill.mStep) * fill.mStep);
  long long step = fill.mStep;
  if (fill.mMayAdapt && fill.mRendered <= low && !recovers) {
    ++step;
  } else if (fill.mMayAdapt && fill.mRendered >= high && step > 1) {
    --step;
  }

  const double pace = rateAt(step);
  const long long inFlight = fill.mRendered + fill.mOutstanding;
  const long long shortfall = high - inFlight;
  const bool nearlyFull = shortfall > 0 && shortfall <= (high - low) / 2;
  const bool overfull = inFlight > SecondsToTime(fill.mMaxSecondsAhead, TruncateTime(pace));
  const long long request =
      overfull ? 0 : std::max(nearlyFull ? shortfall : usualRequestAt(step), step - 1);
  return {step, request, std::chrono::milliseconds(sleepAt(step))};
}

// The frames that play while one is rendered, rounded. 0 for a fast renderer.
inline long long StepForRenderRate(double frameRate, double elapsedSeconds, long long rendered) {
  return TruncateTime(frameRate * elapsedSeconds / static_cast<double>(rendered) + 0.5);
}

// The largest step that falling behind leads to.
constexpr long long kMaxGrownStep = 16;

// A queue that fell behind comes back with a larger step, unless the play head only jumped.
constexpr long long StepAfterFallingBehind(long long step, bool jumped) {
  if (jumped) return 1;
  return step > 0 && step < kMaxGrownStep ? step + 1 : step;
}

// Where the play head will be when a pre-roll as long as the last one is over.
inline long long FrameAfterPreRoll(long long frame, long long preRollFrames, float speed,
                                   bool looping, long long loopBackFrame, long long endFrame) {
  frame = std::max(frame + TruncateTime(static_cast<float>(preRollFrames) * speed), 0LL);
  if (frame <= endFrame) return frame;
  return looping ? frame - endFrame + loopBackFrame : endFrame;
}

}  // namespace orvplayer
