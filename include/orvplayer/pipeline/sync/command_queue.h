// Carries calls to the threads that serve a Playable. Any thread but the device's may write. A
// reader holds the dispatch lock, which the device thread only tries.
//
//   writers -> backlog -> ring of 32 -> reader -> retired (device thread only) -> destroyed
//
// Destroying a call frees memory, so the device thread retires the calls that it has run and leaves
// them to the next thread that writes or tidies.
#pragma once

#include <atomic>
#include <deque>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <orvplayer/export.h>
#include <orvplayer/pipeline/sync/single_reader_single_writer_queue.h>

namespace orvplayer {

class ORVPLAYER_API CommandQueue {
 public:
  using Command = boost::function<void()>;
  static constexpr long kCapacity = 32;

  // False when the ring is full, or when appended calls wait behind it: order is kept.
  bool Write(const Command& command);

  // Never refuses: what the ring cannot take waits behind it, in order.
  void Append(const Command& command);

  // Destroys the retired calls and moves the backlog up. True when a call is waiting.
  bool Tidy();

  // Drops every call that has not begun.
  void Clear();

  // For the holder of the dispatch lock. With an empty `command`, neither waits, allocates or
  // frees.
  bool Read(Command& command);
  void Retire(Command& command) { mRetired.PushBySwap(command); }

  boost::recursive_mutex& GetDispatchMutex() { return mDispatchMutex; }
  long GetCount() const { return mRing.GetCount(); }
  bool IsEmpty() const { return !mHasBacklog && GetCount() == 0; }
  void SetName(const orvcore::utility::UTF16String& name) { mRing.SetName(name); }

 private:
  void MoveBacklogUp();
  bool HasRoomToRetire() const;
  void DestroyRetired();

  boost::recursive_mutex mDispatchMutex;  // Taken before mWriteMutex.
  boost::mutex mWriteMutex;

  // Filled under mWriteMutex, emptied under mDispatchMutex.
  SingleReaderSingleWriterQueue<Command> mRing{kCapacity};
  // Filled under mDispatchMutex, emptied under mWriteMutex. Writers keep it from filling up.
  SingleReaderSingleWriterQueue<Command> mRetired{2 * kCapacity};
  // Under mWriteMutex.
  std::deque<Command> mBacklog;
  std::atomic<bool> mHasBacklog{false};
};

}  // namespace orvplayer
