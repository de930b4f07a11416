/*
 * Moves a play position by one step, and tells whether a stretch of time touches a range, across
 * loops and play list regions. WrapPlayListPosition leaves the work to WrapPosition when the list
 * is empty; otherwise it uses up the current region's passes and then enters the next region. It
 * records the passes in the list itself, so each step must be taken just once. IsInRange changes
 * nothing and may be asked repeatedly.
 */
#include <orvplayer/pipeline/transport/play_list.h>

#include <algorithm>

#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {
namespace {

struct Span {
  Span(long long start, long long end) : mStart(LimitTime(start)), mEnd(LimitTime(end)) {}

  long long Length() const { return mEnd - mStart; }
  // The end is exclusive: 0 to 10 and 10 to 20 don't overlap.
  bool Overlaps(const Span& other) const { return mEnd > other.mStart && mStart < other.mEnd; }

  long long mStart;
  long long mEnd;
};

// For a step that reaches the loop's end. In a loop from 100 to 200, 190 plus 30 gives 120; 190
// plus 250 keeps only the remainder 50, lands on 240 and gives 140. An empty loop returns early,
// which also keeps the remainder from dividing by 0.
long long WrapForward(long long position, long long delta, const Span& loop) {
  const long long length = loop.Length();
  if (length >= delta || length <= 0) return position + delta - length;
  const long long landing = position + delta % length;
  return landing >= loop.mEnd ? landing - length : landing;
}

// The mirror image, with a negative delta. In a loop from 100 to 200, 110 minus 30 gives 180, and
// 110 minus 250 lands on 60 and gives 160.
long long WrapBackward(long long position, long long delta, const Span& loop) {
  const long long length = loop.Length();
  if (length >= -delta || length <= 0) return position + delta + length;
  const long long landing = position - (-delta) % length;
  return landing >= loop.mStart ? landing : landing + length;
}

// Where a step takes play that repeats a region of some length: a step may end several passes.
struct PassesAhead {
  long long mTravelled;  // From the region's start.
  long long mCompleted;  // Ends of the region reached.
  long long mPosition;   // Where play is then, inside the region as long as it repeats.
};

// The region must not be empty, since its length is the divisor. In a region from 100 to 200, a
// step of 270 from 150 has travelled 320: 3 ends reached, and play is at 120. Before the region's
// start no pass counts and the position stays unwrapped.
PassesAhead CountPassesAhead(long long position, long long delta, const Span& region) {
  const long long travelled = LimitTime(position) - region.mStart + LimitTime(delta);
  if (travelled < 0) return {travelled, 0, region.mStart + travelled};
  return {travelled, travelled / region.Length(), region.mStart + travelled % region.Length()};
}

// The part of `span` that sticks out of the loop, placed where play goes on.
Span FollowAcrossLoop(const Span& span, const Span& loop, float speed) {
  // With a loop from 100 to 200, a span from 190 to 210 becomes 100 to 110 going forward, and one
  // from 90 to 110 becomes 190 to 200 going back. A span that doesn't stick out comes back whole.
  if (speed > 0) {
    return span.mEnd > loop.mEnd ? Span(loop.mStart, span.mEnd - loop.Length()) : span;
  }
  return span.mStart < loop.mStart ? Span(span.mStart + loop.Length(), loop.mEnd) : span;
}

bool TouchesAcrossRegion(const Span& range, const Span& span, float speed,
                         const std::vector<PlayListRegion>& regions, std::size_t index) {
  const PlayListRegion& region = regions[index];
  const Span bounds(region.mStart, region.mEnd);
  if (!span.Overlaps(bounds)) return false;
  if (region.mLoopCount > 1 && region.mLoopsPlayed != region.mLoopCount) {
    return FollowAcrossLoop(span, bounds, speed).Overlaps(range);
  }
  if (span.mEnd <= bounds.mEnd || index + 1 >= regions.size()) return false;
  // What runs past this region's end is laid at the start of the next: if this one ends at 200 and
  // the next starts at 500, a span from 190 to 215 is tested as 500 to 515.
  const long long nextStart = LimitTime(regions[index + 1].mStart);
  return Span(nextStart, nextStart + (span.mEnd - bounds.mEnd)).Overlaps(range);
}

}  // namespace

void PlayListRegion::Rescale(long long from, long long to) {
  for (long long* time : {&mStart, &mContinueStart}) *time = RescaleTime(*time, from, to);
  for (long long* time : {&mEnd, &mContinueEnd}) *time = RescaleEndTime(*time, from, to);
}

void PlayListData::Clear() {
  mRegions.clear();
  mCurrentRegion = 0;
  mRegionOffset = 0;
  mLoopRegion = 0;
}

void PlayListData::Rescale(long long from, long long to) {
  mRegionOffset = RescaleTime(mRegionOffset, from, to);
  for (PlayListRegion& region : mRegions) region.Rescale(from, to);
}

// Gives 0 for an empty list too, so callers must check for that before they use the index.
std::size_t PlayListData::LimitIndex(long long index) const {
  if (mRegions.empty() || index < 0) return 0;
  return std::min(static_cast<std::size_t>(index), mRegions.size() - 1);
}

// A result equal to the number of regions means that nothing follows. The unsigned cast and the
// limit turn a negative or too large loop region into that same answer.
std::size_t PlayListData::GetNextIndex(std::size_t index, bool looping) const {
  const bool loopsBack = looping && index + 1 == mRegions.size();
  const std::size_t next = loopsBack ? static_cast<std::uint32_t>(mLoopRegion) : index + 1;
  return std::min(next, mRegions.size());
}

PlayListRegion PlayListData::GetRegion(long long index) const {
  if (mRegions.empty()) return {};
  PlayListRegion region = mRegions[LimitIndex(index)];
  region.mId = static_cast<long long>(LimitIndex(index));
  return region;
}

// Only the loop end that lies in the direction of play is tested. At speed 0, or without looping,
// the step is simply added.
long long WrapPosition(long long position, long long delta, bool looping, long long loopStart,
                       long long loopEnd, float speed) {
  position = LimitTime(position);
  delta = LimitTime(delta);
  const Span loop(loopStart, loopEnd);
  const long long next = position + delta;
  if (looping && speed > 0 && next >= loop.mEnd) return WrapForward(position, delta, loop);
  if (looping && speed < 0 && next <= loop.mStart) return WrapBackward(position, delta, loop);
  return next;
}

long long WrapPlayListPosition(long long position, long long delta, bool looping,
                               long long loopStart, long long loopEnd, float speed,
                               PlayListData& playList, unsigned long long regionIndex,
                               unsigned long long& newRegionIndex, bool& crossed) {
  crossed = false;
  newRegionIndex = regionIndex;
  if (playList.mRegions.empty()) {
    return WrapPosition(position, delta, looping, loopStart, loopEnd, speed);
  }

  const std::size_t index = playList.LimitIndex(static_cast<long long>(regionIndex));
  PlayListRegion& region = playList.mRegions[index];
  const Span bounds(region.mStart, region.mEnd);
  long long next = LimitTime(position) + LimitTime(delta);
  // An empty region has nothing to repeat.
  if (region.HasPassesLeft() && bounds.Length() > 0) {
    const PassesAhead ahead = CountPassesAhead(position, delta, bounds);
    // A step back counts as a pass, as a wrap back to the start does.
    const long long completed =
        next < position ? std::max(ahead.mCompleted, 1LL) : ahead.mCompleted;
    crossed = completed > 0;
    // mLoopCount includes the pass under way: with a count of 3 and 1 played, 1 is left after this
    // one.
    const long long left = region.mLoopCount - 1 - region.mLoopsPlayed;
    if (completed <= left) {
      region.mLoopsPlayed += static_cast<std::int32_t>(completed);
      return ahead.mPosition;
    }
    // Takes off the current pass and those left, so that only the excess lies past the end. In a
    // region from 100 to 200 with 1 pass left, 320 travelled gives 200 + 320 - 200 = 320, which is
    // 120 into what follows.
    next = bounds.mEnd + ahead.mTravelled - (left + 1) * bounds.Length();
  }
  crossed = next >= bounds.mEnd;
  if (!crossed) return next;

  // Reset so that the region repeats in full when play comes round to it again.
  region.mLoopsPlayed = 0;
  const std::size_t nextIndex = playList.GetNextIndex(index, looping);
  // At the end of the list the position runs on past the region, with crossed set and the region
  // index unchanged.
  if (nextIndex == playList.mRegions.size()) return next;
  newRegionIndex = nextIndex;
  return LimitTime(playList.mRegions[nextIndex].mStart) + (next - bounds.mEnd);
}

bool IsInRange(long long rangeStart, long long rangeEnd, long long start, long long end,
               bool looping, long long loopStart, long long loopEnd, float speed,
               PlayListData* playList, unsigned long long regionIndex) {
  const Span range(rangeStart, rangeEnd);
  Span span(start, end);
  // The span is tried where it stands first, and moved across the loop only if it misses.
  if (looping && !span.Overlaps(range)) span = FollowAcrossLoop(span, {loopStart, loopEnd}, speed);
  if (span.Overlaps(range)) return true;
  return playList && regionIndex < playList->mRegions.size() &&
         TouchesAcrossRegion(range, span, speed, playList->mRegions, regionIndex);
}

}  // namespace orvplayer
