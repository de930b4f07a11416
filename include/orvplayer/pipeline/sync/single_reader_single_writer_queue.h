// A bounded ring that moves values from one producer thread to one consumer thread without a lock.
// The item count is the only word that both touch. Clear, Resize and SetName need both sides idle.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/noncopyable.hpp>

#include <orvcore/utf16_string.h>

namespace orvplayer {

template <class T>
class SingleReaderSingleWriterQueue : private boost::noncopyable {
 public:
  explicit SingleReaderSingleWriterQueue(long capacity) { Resize(capacity); }

  virtual void SetName(const orvcore::utility::UTF16String& name) { mName = name; }
  virtual ~SingleReaderSingleWriterQueue() = default;

  // False when the queue is full.
  bool Push(const T& item) {
    return Produce([&](T& slot) { slot = item; });
  }

  // False when the queue is empty. The slot keeps its copy until it is overwritten or cleared.
  bool Pop(T& item) {
    return Consume([&](T& slot) { item = slot; });
  }

  // For items whose copy would allocate: the item trades places with the slot.
  bool PushBySwap(T& item) {
    return Produce([&](T& slot) { slot.swap(item); });
  }
  bool PopBySwap(T& item) {
    return Consume([&](T& slot) { slot.swap(item); });
  }

  void Clear() {
    mWriteIndex = 0;
    mReadIndex = 0;
    mCount = 0;
    std::fill(mItems.begin(), mItems.end(), T{});
  }

  // Drops whatever is queued.
  void Resize(long capacity) {
    mCapacity = static_cast<std::int32_t>(std::max(capacity, 0L));
    mItems.resize(static_cast<std::size_t>(mCapacity));
    Clear();
  }

  long GetCapacity() const { return mCapacity; }
  long GetCount() const { return mCount; }

 private:
  template <class Fill>
  bool Produce(const Fill& fill) {
    if (mCount >= mCapacity) return false;
    fill(TakeSlot(mWriteIndex));
    ++mCount;
    return true;
  }

  template <class Take>
  bool Consume(const Take& take) {
    if (mCount < 1) return false;
    take(TakeSlot(mReadIndex));
    --mCount;
    return true;
  }

  T& TakeSlot(std::int32_t& index) {
    T& slot = mItems[static_cast<std::size_t>(index)];
    if (++index == mCapacity) index = 0;
    return slot;
  }

  std::int32_t mCapacity = 0;
  std::int32_t mWriteIndex = 0;  // The producer's.
  std::int32_t mReadIndex = 0;   // The consumer's.
  std::atomic<std::int32_t> mCount{0};
  std::vector<T> mItems;
  orvcore::utility::UTF16String mName;
};

}  // namespace orvplayer
