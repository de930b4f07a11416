// The frames that a prefetch queue holds, in the order in which they will be played. One producer
// and one consumer share it without a lock.
//
//   places:   ... | released | Begin() ... pending ... | End() | free or released ...
//
// Places count up for ever and wrap onto the slots. A released slot may keep its frame, which can
// then still be found until the producer needs the slot: a short loop plays from there.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <orvplayer/pipeline/transport/time_math.h>

namespace orvplayer {

template <class T>
class FrameWindow {
 public:
  // A frame number and its buffer; {-1, null} when empty.
  using Entry = std::pair<long long, T>;

  explicit FrameWindow(std::size_t size) : mSlots(size) {}

  // Any thread

  std::size_t Begin() const { return mBegin; }
  std::size_t End() const { return mEnd; }
  bool IsFull() const { return End() - Begin() >= mSlots.size(); }

  Entry At(std::size_t place) const {
    const Slot& slot = mSlots[place % mSlots.size()];
    return {slot.mFrame, slot.mBuffer};
  }

  // The first place that holds `frame`. Pending frames come before released ones.
  std::optional<std::size_t> Locate(long long frame) const {
    const std::size_t begin = Begin();
    return Locate(frame, begin, begin + mSlots.size());
  }
  std::optional<std::size_t> LocatePending(long long frame) const {
    const std::size_t begin = Begin();
    return Locate(frame, begin, End());
  }

  template <class Predicate>
  long long CountIf(const Predicate& counts) const {
    long long count = 0;
    for (const Slot& slot : mSlots) {
      const Entry entry{slot.mFrame, slot.mBuffer};
      if (entry.first != kNone && entry.second && counts(entry)) ++count;
    }
    return count;
  }

  // What TakeAll would return, with the window left as it is. The consumer empties a slot only as
  // it moves Begin on.
  std::vector<Entry> Peek() const {
    std::vector<Entry> entries;
    const std::size_t begin = Begin();
    for (std::size_t place = begin; place < begin + mSlots.size(); ++place) {
      if (const Entry entry = At(place); entry.second) entries.push_back(entry);
    }
    return entries;
  }

  // The consumer

  // The buffer of `frame`, or null. The producer leaves it alone until the next call.
  T Borrow(long long frame) {
    const auto place = Locate(frame);
    if (!place) return nullptr;
    const T buffer = At(*place).second;
    if (mBorrowed != buffer) mBorrowed = buffer;
    // The producer may have taken the slot just before it could see the loan.
    return At(*place) == Entry(frame, buffer) ? buffer : nullptr;
  }

  // Empties the oldest pending slot and returns its buffer. ReleaseOldest must follow.
  T TakeOldest() { return Empty(Begin()); }
  void ReleaseOldest() { ++mBegin; }

  // The producer, while the window is not full

  // Empties the slot that Push fills next, and returns the buffer that it kept, if any. Fails while
  // the consumer has borrowed that buffer.
  std::optional<T> TakeBackNext() {
    const Entry kept = At(End());
    if (!kept.second) return kept.second;
    if (mBorrowed == kept.second) return std::nullopt;
    Empty(End());
    if (mBorrowed != kept.second) return kept.second;
    Fill(End(), kept);
    return std::nullopt;
  }

  void Push(const Entry& entry) {
    Fill(End(), entry);
    ++mEnd;
  }

  // The producer, while the consumer is locked out

  // Empties the window and returns what it held. The buffer that the consumer has borrowed stays
  // marked as lent, so TakeBackNext still refuses it, until ForgetLoan.
  std::vector<Entry> TakeAll() {
    std::vector<Entry> entries = Peek();
    Refill({});
    return entries;
  }

  // Empties the window and fills it with `entries`, in that order, as TakeAll and Push would. They
  // must be among those that it holds.
  void Refill(std::span<const Entry> entries) {
    for (std::size_t place = Begin(); place < Begin() + mSlots.size(); ++place) Empty(place);
    mBegin = End();
    for (const Entry& entry : entries) Push(entry);
  }

  // The consumer has no buffer on loan any more.
  void ForgetLoan() { mBorrowed = nullptr; }

 private:
  struct Slot {
    std::atomic<long long> mFrame{kNone};
    std::atomic<T> mBuffer{nullptr};
  };

  std::optional<std::size_t> Locate(long long frame, std::size_t begin, std::size_t end) const {
    if (frame < 0) return std::nullopt;
    for (std::size_t place = begin; place < end; ++place) {
      if (mSlots[place % mSlots.size()].mFrame == frame) return place;
    }
    return std::nullopt;
  }

  // A slot has its number only while it has its buffer.
  void Fill(std::size_t place, const Entry& entry) {
    Slot& slot = mSlots[place % mSlots.size()];
    slot.mBuffer = entry.second;
    slot.mFrame = entry.first;
  }
  T Empty(std::size_t place) {
    Slot& slot = mSlots[place % mSlots.size()];
    slot.mFrame = kNone;
    return slot.mBuffer.exchange(nullptr);
  }

  std::vector<Slot> mSlots;
  std::atomic<std::size_t> mBegin{0};  // Advanced by the consumer.
  std::atomic<std::size_t> mEnd{0};    // Advanced by the producer.
  std::atomic<T> mBorrowed{nullptr};
};

}  // namespace orvplayer
