// Play lists, and the rules that move a position across a loop or from region to region. All of it
// is plain values: whoever follows a list counts the passes in a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <orvplayer/export.h>

namespace orvplayer {

// One stretch of the media, in the time units of the stream that holds it.
struct ORVPLAYER_API PlayListRegion {
  // The ends round up, as RescaleEndTime does.
  void Rescale(long long from, long long to);

  // Whether another pass follows the one under way.
  bool HasPassesLeft() const { return mLoopCount > 1 && mLoopsPlayed < mLoopCount - 1; }

  bool operator==(const PlayListRegion&) const = default;

  long long mId = 0;  // The region's index in its list.
  long long mStart = -1;
  long long mEnd = -1;            // The first time after the region.
  std::int32_t mLoopCount = 0;    // Passes to play; below 2 means one.
  std::int32_t mLoopsPlayed = 0;  // Passes completed.
  // The bounds of the region that follows. A device block that runs past mEnd is filled from
  // mContinueStart, or with silence when that is -1: set it for a seamless join.
  long long mContinueStart = -1;
  long long mContinueEnd = -1;
  long long mReserved = 0;
};

struct ORVPLAYER_API PlayListData {
  void Clear();
  void Rescale(long long from, long long to);

  // `index` limited to the list; 0 for an empty list.
  std::size_t LimitIndex(long long index) const;

  // The region that follows the one at `index`; the region count when none does.
  std::size_t GetNextIndex(std::size_t index, bool looping) const;

  // A copy of the region at `index`, limited to the list, with its index as its id.
  PlayListRegion GetRegion(long long index) const;

  std::vector<PlayListRegion> mRegions;  // In playing order.
  std::int32_t mCurrentRegion = 0;       // Where playback starts.
  long long mRegionOffset = 0;           // The start position within that region.
  std::int32_t mLoopRegion = 0;          // Where looping playback goes on after the last region.
};

// `position` advanced by `delta` and, when looping takes it past the loop's edge, brought back
// into the loop however many times it goes round. Forward play never lands on `loopEnd`, reverse
// play never on `loopStart`.
ORVPLAYER_API long long WrapPosition(long long position, long long delta, bool looping,
                                     long long loopStart, long long loopEnd, float speed);

// As WrapPosition when the list is empty. Otherwise advances through the region at `regionIndex`,
// counts its passes in `playList`, and sets `crossed` when the region repeats or is left.
ORVPLAYER_API long long WrapPlayListPosition(long long position, long long delta, bool looping,
                                             long long loopStart, long long loopEnd, float speed,
                                             PlayListData& playList, unsigned long long regionIndex,
                                             unsigned long long& newRegionIndex, bool& crossed);

// Whether the span from `start` to `end`, followed across the loop and into the next region,
// overlaps the range. `playList` may be null.
ORVPLAYER_API bool IsInRange(long long rangeStart, long long rangeEnd, long long start,
                             long long end, bool looping, long long loopStart, long long loopEnd,
                             float speed, PlayListData* playList, unsigned long long regionIndex);

}  // namespace orvplayer
