// How long a stream pump's thread waits before it looks for room (or, for input, samples) again.
// Owned by that thread, one for each run of the stream.
//
// A sound server frees room in lumps at the pace of its own timer, which need not be the period
// that was asked for: the one in the tests frees about 20 ms at a time for a period of 15. A look
// costs a wake and a call into the sound system, so after a look that moves a block the pace waits
// about as long as the next block took to fit before: a little less each time that wait finds
// room, a little more each time it comes too early and the look an interval later finds room.
// Otherwise it looks every interval, as it does at the start, so a block is noticed at most about
// an interval after it fits, as often as a look every interval would. The first wait after a block
// is two intervals, a period, which a block rarely takes less than to fit.
#pragma once

#include <algorithm>
#include <chrono>

namespace orvaudiodevice {

class PollPace {
 public:
  using milliseconds = std::chrono::milliseconds;

  // `interval` is the wait between looks while nothing comes; `longest` bounds every wait.
  PollPace(milliseconds interval, milliseconds longest)
      : mInterval(interval),
        mLongest(std::max(longest, interval)),
        mAfterBlock(std::min(2 * interval, mLongest)) {}

  // `moved`: the looks since the last wait moved at least one block.
  milliseconds NextWait(bool moved) {
    if (!moved) {
      mStage = mStage == Stage::kAfterBlock ? Stage::kEarly : Stage::kPolling;
      return mInterval;
    }
    if (mStage == Stage::kAfterBlock) mAfterBlock = std::max(mAfterBlock - kShorter, kShortest);
    if (mStage == Stage::kEarly) {
      mAfterBlock = std::min<microseconds>(mAfterBlock + kLonger, mLongest);
    }
    mStage = Stage::kAfterBlock;
    return std::chrono::ceil<milliseconds>(mAfterBlock);
  }

 private:
  using microseconds = std::chrono::microseconds;
  // What the last wait was: the one after a block, the look an interval after that one came too
  // early, or any other.
  enum class Stage { kPolling, kAfterBlock, kEarly };

  // The wait grows by more than it shrinks, so that it comes too early only every few blocks.
  static constexpr microseconds kShorter{500};
  static constexpr microseconds kLonger{1000};
  static constexpr microseconds kShortest{1000};

  // Set once.
  const milliseconds mInterval;
  const milliseconds mLongest;

  microseconds mAfterBlock;  // The wait after a look that moved a block.
  Stage mStage = Stage::kPolling;
};

}  // namespace orvaudiodevice
