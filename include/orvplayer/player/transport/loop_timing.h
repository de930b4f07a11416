// The arithmetic of the player's loop: how far the master stream advances in each cycle. Plain
// values, with no thread and no clock of their own.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

// Counts the time that passes, in the master stream's units. The loop's own timing bridges the gaps
// between the master clock's reports, and each report corrects it.
class FrameCounter {
 public:
  // `elapsedSeconds` is the loop's own timing. `reportedSeconds` is the time since the clock's last
  // report, or 0 for no report. The result is never negative.
  // The clock was valid before this counter began, so its next report counts in full.
  void TakeClockAsValid() { mClockValid = true; }

  long long Count(long long timeScale, double elapsedSeconds, double reportedSeconds,
                  bool clockValid) {
    const auto rate = static_cast<double>(timeScale);
    long long frames = mTimeCarry.TakeWhole(rate * std::min(elapsedSeconds, kMaxCycleSeconds));
    const long long reported = mClockCarry.TakeWhole(rate * reportedSeconds);
    if (reportedSeconds == 0.0) {
      mAccumulated += frames;
    } else {
      frames = reported - std::exchange(mAccumulated, 0);
    }

    const bool becameValid = !std::exchange(mClockValid, clockValid) && clockValid;
    if (becameValid) mAccumulated = 0;
    if (becameValid || reportedSeconds >= kStallSeconds) {
      mExcess = 0;
      return 0;
    }
    // When the loop has run ahead of a late report, time stands still until it is made up.
    frames -= mExcess;
    mExcess = LimitTime(std::max(-frames, 0LL));
    return std::max(frames, 0LL);
  }

 private:
  static constexpr double kMaxCycleSeconds = 0.005;  // A late cycle does not make time jump.
  static constexpr double kStallSeconds = 0.5;  // A report this long is a stall, not time played.

  FractionCarry mTimeCarry;
  FractionCarry mClockCarry;
  long long mAccumulated = 0;  // Counted from the loop's own timing since the last report.
  long long mExcess = 0;
  bool mClockValid = false;
};

// Turns time into an advance of the position. After a start or a jump the position stays put until
// the first samples have come through the output latency.
class LatencyHold {
 public:
  void Restart() { *this = {}; }
  // For a clock that has the latency taken off already.
  void IgnoreLatency() { mApplyLatency = false; }
  bool HasOutputStarted() const { return mOutputStarted; }

  // The pace changes but not the direction, and the output now holds `frames` more of the media
  // (fewer, when negative): the samples on their way to the device keep the old pace, so the
  // position waits for, or skips, the difference instead of waiting out the whole latency again.
  void ChangeHeldLatency(long long frames) {
    if (mOutputStarted) mPaceCorrection += frames;
  }

  // `totalLatency` is in time units at this speed.
  long long Advance(long long frames, float speed, long long totalLatency) {
    const long long advance = mCarry.TakeWhole(static_cast<double>(frames) * speed);
    if (mOutputStarted) return CorrectPace(advance, speed);
    mLatencyAdvance += std::abs(advance);
    const long long excess = mLatencyAdvance - (mApplyLatency ? totalLatency : 0);
    if (excess < 0) return 0;
    mOutputStarted = true;
    return speed > 0 ? excess : -excess;
  }

 private:
  long long CorrectPace(long long advance, float speed) {
    const long long taken = std::min(std::abs(advance), mPaceCorrection);
    mPaceCorrection -= taken;
    const long long corrected = std::abs(advance) - taken;
    return speed < 0 ? -corrected : corrected;
  }

  FractionCarry mCarry;
  long long mPaceCorrection = 0;  // Still to wait for, in time units; negative to skip.
  long long mLatencyAdvance = 0;  // Held back so far.
  bool mOutputStarted = false;
  bool mApplyLatency = true;
};

}  // namespace orvplayer
