#include <orvplayer/pipeline/sync/command_queue.h>

#include <mutex>

namespace orvplayer {

bool CommandQueue::Write(const Command& command) {
  Tidy();
  const std::lock_guard lock(mWriteMutex);
  return mBacklog.empty() && HasRoomToRetire() && mRing.Push(command);
}

void CommandQueue::Append(const Command& command) {
  {
    const std::lock_guard lock(mWriteMutex);
    mBacklog.push_back(command);
    mHasBacklog = true;
  }
  Tidy();
}

bool CommandQueue::Tidy() {
  do {
    DestroyRetired();
    if (mHasBacklog) MoveBacklogUp();
  } while (mHasBacklog && GetCount() == 0);
  return GetCount() > 0;
}

void CommandQueue::MoveBacklogUp() {
  const std::lock_guard lock(mWriteMutex);
  while (!mBacklog.empty() && HasRoomToRetire() && mRing.PushBySwap(mBacklog.front())) {
    mBacklog.pop_front();
  }
  mHasBacklog = !mBacklog.empty();
}

// Whether one more call would fit among the retired, after those in the ring and the one running.
bool CommandQueue::HasRoomToRetire() const {
  const long waiting = GetCount();
  return waiting + 1 + mRetired.GetCount() < mRetired.GetCapacity();
}

void CommandQueue::Clear() {
  const std::lock_guard lock(mDispatchMutex);
  Command dropped;
  while (Tidy()) Read(dropped);
}

bool CommandQueue::Read(Command& command) {
  Command oldest;
  if (!mRing.PopBySwap(oldest)) return false;
  command.swap(oldest);
  return true;
}

// Each call dies outside the lock, since what it holds may write to this queue as it goes.
void CommandQueue::DestroyRetired() {
  while (mRetired.GetCount() > 0) {
    Command retired;
    const std::lock_guard lock(mWriteMutex);
    mRetired.PopBySwap(retired);
  }
}

}  // namespace orvplayer
