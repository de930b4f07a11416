// Which samples one device block covers, as functions of plain values.
#pragma once

#include <algorithm>
#include <cmath>

#include <orvplayer/pipeline/transport/play_list.h>
#include <orvplayer/pipeline/transport/playable.h>
#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

struct BlockSpan {
  long long mStart;
  long long mCount;
};

struct PlayRange {
  long long mLoopBack;
  long long mEnd;
  bool mLooping;
};

// How many of `count` samples of output play at `speed` can make of `room` samples of input, from
// a part of a sample into it. Play moves on by no more than the room, and the last sample lies on
// the last one of the room at the latest: the look-ahead past it reads as something else, silence
// or what lies beyond the range. A speed that cannot be played counts as 1: the read refuses it.
inline long long FitOutputToInput(double room, long long count, float speed) {
  const double ratio = std::abs(speed);
  if (ratio == 1.0 || ratio == 0.0 || !std::isfinite(ratio)) {
    return std::clamp(TruncateTime(room), 0LL, count);
  }
  const double outputs = std::min(room / ratio, (room - 1) / ratio + 1);
  return std::clamp(TruncateTime(outputs), 0LL, count);
}

// Reverse play reads the block that ends at `position`, and stops at the loop-back time. Play has
// gone on by `carried`, a part of a sample, beyond `position`.
inline BlockSpan ChooseReverseBlock(long long position, double carried, long long count,
                                    float speed, const PlayRange& range) {
  if (range.mLooping) {
    const long long start =
        WrapPosition(position, -count, true, range.mLoopBack, range.mEnd, speed);
    return {start == range.mEnd ? range.mLoopBack : start, count};
  }
  const double room = static_cast<double>(position - range.mLoopBack) + carried;
  count = FitOutputToInput(room, count, speed);
  return {position - count, count};
}

inline bool IsUsedUp(const Playable::ScrubRequest& window) {
  return (window.mSpeed > 0 && window.mPosition >= window.mEnd) ||
         (window.mSpeed < 0 && window.mPosition < std::max(window.mStart, 0LL));
}

// Readies a window that was just taken from the queue. False when it has nothing to play.
inline bool OpenScrubWindow(Playable::ScrubRequest& window, long long count) {
  for (long long* time :
       {&window.mStart, &window.mPosition, &window.mPreviousPosition, &window.mEnd}) {
    *time = LimitTime(*time);
  }
  if (!(window.mSpeed < 0)) return true;
  if (window.mPosition == window.mStart) return false;
  if (window.mPosition == window.mEnd) {
    window.mPosition = std::max(window.mEnd - count, window.mStart);
  }
  return true;
}

// Returns the next block of `window`, and moves the window past it.
inline BlockSpan TakeScrubBlock(Playable::ScrubRequest& window, long long count) {
  if (window.mPosition < 0) {
    count += window.mPosition;
    window.mPosition = 0;
    window.mStart = 0;
  }
  const long long width = window.mEnd - window.mStart;
  const long long limit = window.mSpeed > 0 ? window.mEnd : window.mPreviousPosition;
  const BlockSpan block{window.mPosition, std::min({count, width, limit - window.mPosition})};

  const long long advance = TruncateTime(static_cast<float>(block.mCount) * window.mSpeed);
  window.mPreviousPosition = window.mPosition;
  window.mPosition += advance;
  if (window.mSpeed < 0 && window.mPreviousPosition > window.mStart) {
    window.mPosition = std::max(window.mPosition, window.mStart);
  }
  window.mFinished =
      window.mPosition < 0 || block.mCount == width || block.mCount <= 0 || advance == 0;
  window.mPosition = std::max(window.mPosition, 0LL);
  return block;
}

}  // namespace orvplayer
