#include <orvplayer/pipeline/sync/command_queue.h>

#include <mutex>

namespace orvplayer {

bool CommandQueue::Write(const Command& command) {
  Tidy();
  const std::lock_guard lock(mWriteMutex);
  return mBacklog.empty() && mRing.Push(command);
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
  DestroyRetired();
  if (mHasBacklog) {
    const std::lock_guard lock(mWriteMutex);
    while (!mBacklog.empty() && mRing.PushBySwap(mBacklog.front())) mBacklog.pop_front();
    mHasBacklog = !mBacklog.empty();
  }
  return GetCount() > 0;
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
