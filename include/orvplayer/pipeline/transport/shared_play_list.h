// Play-list state that several threads share.
#pragma once

#include <atomic>
#include <mutex>

#include <boost/thread/recursive_mutex.hpp>

#include <orvplayer/pipeline/sync/atomics.h>
#include <orvplayer/pipeline/transport/play_list.h>

namespace orvplayer {

// A play list under a lock. HasRegions and Clear take no lock, because commands call them on the
// device thread: a cleared list is emptied by the next thread that uses it.
class SharedPlayList {
 public:
  bool HasRegions() const { return mHasRegions; }
  void Clear() {
    mClearPending = true;
    mHasRegions = false;
  }

  void Set(const PlayListData& data) {
    const std::lock_guard lock(mMutex);
    mClearPending = false;
    mData = data;
    mHasRegions = !data.mRegions.empty();
  }

  // Calls `use` with the list, under the lock.
  template <class Function>
  decltype(auto) With(const Function& use) const {
    const std::lock_guard lock(mMutex);
    // A list without regions may still hold a region and an offset to start at.
    if (!mHasRegions && (mClearPending.exchange(false) || !mData.mRegions.empty())) mData.Clear();
    return use(mData);
  }

  PlayListData Copy() const {
    return With([](const PlayListData& data) { return data; });
  }

  // The list itself, for a caller who knows that no thread is advancing it.
  const PlayListData& Peek() const {
    return *With([](const PlayListData& data) { return &data; });
  }

 private:
  mutable boost::recursive_mutex mMutex;
  mutable PlayListData mData;
  std::atomic<bool> mHasRegions{false};
  mutable std::atomic<bool> mClearPending{false};
};

// The region now playing is one object that a stream shares with its queues. One thread overwrites
// it at each seam while others read it, so both go field by field. A reader that catches it half
// written prefetches the wrong frames, which the next miss puts right.
inline PlayListRegion LoadLiveRegion(PlayListRegion& live) {
  return {AtomicLoad(&live.mId),          AtomicLoad(&live.mStart),
          AtomicLoad(&live.mEnd),         AtomicLoad(&live.mLoopCount),
          AtomicLoad(&live.mLoopsPlayed), AtomicLoad(&live.mContinueStart),
          AtomicLoad(&live.mContinueEnd), AtomicLoad(&live.mReserved)};
}

inline void StoreLiveRegion(PlayListRegion& live, const PlayListRegion& region) {
  AtomicExchange(&live.mId, region.mId);
  AtomicExchange(&live.mStart, region.mStart);
  AtomicExchange(&live.mEnd, region.mEnd);
  AtomicExchange(&live.mLoopCount, region.mLoopCount);
  AtomicExchange(&live.mLoopsPlayed, region.mLoopsPlayed);
  AtomicExchange(&live.mContinueStart, region.mContinueStart);
  AtomicExchange(&live.mContinueEnd, region.mContinueEnd);
  AtomicExchange(&live.mReserved, region.mReserved);
}

}  // namespace orvplayer
