// How long a stream pump's thread waits before it looks for room (or, for input, samples) again.
// Owned by that thread, one for each run of the stream.
//
// A sound server frees room in lumps at the pace of its own timer, which need not be the period
// that was asked for: the one in the tests frees about 20 ms at a time for a period of 15. A look
// costs a wake and a call into the sound system, so after a look that moves a block the pace waits
// about as long as the next block took to fit before: a little less each time that wait finds
// room, a little more each time it comes just too early. After a wait that came too early it
// probes at short steps for an interval, and then looks every interval, as it does at the start.
// The first such wait is two intervals, a period, which a block rarely takes less than to fit.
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
        mProbe(std::min(kProbe, interval)),
        mAfterBlock(std::min(2 * interval, mLongest)) {}

  // `moved`: the looks since the last wait moved at least one block.
  milliseconds NextWait(bool moved) {
    if (moved) return WaitForNextBlock();
    if (mStage == Stage::kAfterBlock) {
      mStage = Stage::kProbing;
      mProbed = milliseconds(0);
    }
    if (mStage == Stage::kProbing && mProbed < mInterval) {
      mProbed += mProbe;
      return mProbe;
    }
    mStage = Stage::kPolling;
    return mInterval;
  }

 private:
  using microseconds = std::chrono::microseconds;
  enum class Stage { kPolling, kAfterBlock, kProbing };

  // The wait grows by more than it shrinks, so that it comes too early only every few blocks.
  static constexpr microseconds kShorter{500};
  static constexpr microseconds kLonger{1000};
  static constexpr microseconds kShortest{1000};
  // A wait that comes too early is rarely more than this ahead of the room.
  static constexpr milliseconds kProbe{2};

  milliseconds WaitForNextBlock() {
    if (mStage == Stage::kAfterBlock) mAfterBlock = std::max(mAfterBlock - kShorter, kShortest);
    if (mStage == Stage::kProbing) {
      mAfterBlock = std::min<microseconds>(mAfterBlock + kLonger, mLongest);
    }
    mStage = Stage::kAfterBlock;
    return std::chrono::ceil<milliseconds>(mAfterBlock);
  }

  // Set once.
  const milliseconds mInterval;
  const milliseconds mLongest;
  const milliseconds mProbe;

  microseconds mAfterBlock;  // The wait after a look that moved a block.
  milliseconds mProbed{0};   // Since that wait came too early.
  Stage mStage = Stage::kPolling;
};

}  // namespace orvaudiodevice
