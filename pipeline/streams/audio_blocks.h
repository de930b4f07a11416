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

// Reverse play reads the block that ends at `position`, and stops at the loop-back time.
inline BlockSpan ChooseReverseBlock(long long position, long long count, float speed,
                                    const PlayRange& range) {
  if (range.mLooping) {
    const long long start =
        WrapPosition(position, -count, true, range.mLoopBack, range.mEnd, speed);
    return {start == range.mEnd ? range.mLoopBack : start, count};
  }
  // Above speed 1 a block takes that much more input, and one sample of look-ahead.
  const long long room = position - range.mLoopBack;
  const long long fitting =
      speed < -1 ? TruncateTime(static_cast<double>(room - 1) / -speed) : room;
  count = std::clamp(fitting, 0LL, count);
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
