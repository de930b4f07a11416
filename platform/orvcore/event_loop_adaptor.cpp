/*
 * Queues calls for a thread that runs its own event loop, and runs them there when that thread
 * flushes its adaptor. CallAsync queues a call under the adaptor's mutex, rings the thread's
 * message loop bell if there is one, then calls the process-wide wake-up callback so that the host
 * can arrange a Flush. A registry of weak pointers finds the adaptor of a thread, which has at
 * most one alive. Queued functions are run and destroyed outside the adaptor's mutex, so a call
 * may post, flush or stop.
 */
#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <orvcore/executor.h>
#include <orvcore/immortal.h>

#include "platform/orvcore/callback_slot.h"
#include "platform/orvcore/system_threads.h"

namespace orvcore::threads {
namespace {

using Lock = std::unique_lock<std::mutex>;

struct WakeUpCallback : CallbackSlot<> {};

WakeUpCallback& GetWakeUpCallback() {
  static const Immortal<WakeUpCallback> callback;
  return *callback;
}

void FlushCurrentThread();

class EventLoopAdaptor final : public AsyncEventLoopAdaptor,
                               public boost::enable_shared_from_this<EventLoopAdaptor> {
 public:
  explicit EventLoopAdaptor(bool useMessageLoop)
      : mBell(useMessageLoop ? MessageLoopBell::Create(FlushCurrentThread) : nullptr) {}

  // The delay is ignored: a call runs in the next flush that reaches it. Enqueue has released the
  // mutex by the time the callback runs, so the callback may flush at once.
  void CallAsync(const boost::function<void()>& call, int /*delayMilliseconds*/) override {
    if (Enqueue(call)) GetWakeUpCallback().Call();
  }

  void Stop() override {
    // Declared before the lock, so the dropped functions are destroyed after it is released.
    Calls dropped;
    Lock lock(mMutex);
    mStopped = true;
    dropped.swap(mPending);
    // On its own thread Stop may be running inside a Flush, and waiting for that to end would
    // hang. Elsewhere it waits until the current call has returned and the flush, finding the
    // queue empty, has ended.
    if (!IsExecutorThread()) mFlushEnded.wait(lock, [this] { return mFlushDepth == 0; });
  }

  bool IsExecutorThread() const override { return GetCurrentThreadID() == mThread; }

  void Flush() override {
    if (!IsExecutorThread()) return;
    // The last number is fixed here. If it is 5 and call 5 posts call 6, that one stays for a
    // later flush, so a call that posts itself again cannot hold the loop here.
    const FlushScope scope(shared_from_this());
    while (RunFirstCallUpTo(scope.GetLastNumber())) {
    }
  }

  bool HasPendingCalls() const {
    const Lock lock(mMutex);
    return !mPending.empty();
  }

 private:
  // Calls live in list nodes, so that no function object is copied or destroyed under the lock.
  struct Call {
    boost::function<void()> mFunction;
    std::uint64_t mNumber = 0;
  };
  using Calls = std::list<Call>;

  // Counts one Flush, and keeps the adaptor alive in case a call releases it.
  class FlushScope {
   public:
    explicit FlushScope(boost::shared_ptr<EventLoopAdaptor> adaptor)
        : mAdaptor(std::move(adaptor)) {
      const Lock lock(mAdaptor->mMutex);
      ++mAdaptor->mFlushDepth;
      mLastNumber = mAdaptor->mLastNumber;
    }
    FlushScope(const FlushScope&) = delete;
    FlushScope& operator=(const FlushScope&) = delete;
    // The lock goes before mAdaptor does, so the mutex is free even when this was the last
    // reference.
    ~FlushScope() {
      const Lock lock(mAdaptor->mMutex);
      --mAdaptor->mFlushDepth;
      mAdaptor->mFlushEnded.notify_all();
    }

    std::uint64_t GetLastNumber() const { return mLastNumber; }

   private:
    const boost::shared_ptr<EventLoopAdaptor> mAdaptor;
    std::uint64_t mLastNumber = 0;
  };

  bool Enqueue(const boost::function<void()>& function) {
    // The function is copied before the lock is taken; the splice below only relinks the node.
    Calls node{{function}};
    const Lock lock(mMutex);
    if (mStopped) return false;
    // Numbered under the same lock that appends it, so the front call has the lowest number.
    node.front().mNumber = ++mLastNumber;
    mPending.splice(mPending.end(), node);
    if (mBell) mBell->Ring();
    return true;
  }

  // Takes one call at a time, so that a Flush inside it finds the rest, still in order.
  bool RunFirstCallUpTo(std::uint64_t number) {
    Calls node;
    Lock lock(mMutex);
    if (mPending.empty() || mPending.front().mNumber > number) return false;
    node.splice(node.end(), mPending, mPending.begin());
    // The call may run a message loop of its own, which must then serve the rest.
    if (mBell && !mPending.empty()) mBell->Ring();
    lock.unlock();
    node.front().mFunction();
    return true;
  }

  // Set once.
  const ThreadID mThread = GetCurrentThreadID();
  const std::unique_ptr<MessageLoopBell> mBell;

  // Under mMutex.
  mutable std::mutex mMutex;
  std::condition_variable mFlushEnded;
  Calls mPending;
  std::uint64_t mLastNumber = 0;
  // Above 1 when a call run by a flush flushes again.
  int mFlushDepth = 0;
  bool mStopped = false;
};

using AdaptorPtr = boost::shared_ptr<EventLoopAdaptor>;

// Knows each thread's adaptor without keeping it alive.
class AdaptorRegistry {
 public:
  // An adaptor that is still alive is returned as it is, so useMessageLoop matters only when one
  // is created. Only a thread itself adds its entry, so none can appear between the search and the
  // insertion.
  AdaptorPtr FindOrCreateForCurrentThread(bool useMessageLoop) {
    if (AdaptorPtr existing = FindForCurrentThread()) return existing;
    auto adaptor = boost::make_shared<EventLoopAdaptor>(useMessageLoop);
    const Lock lock(mMutex);
    std::erase_if(mAdaptors, [](const auto& entry) { return entry.second.expired(); });
    mAdaptors[GetCurrentThreadID()] = adaptor;
    return adaptor;
  }

  AdaptorPtr FindForCurrentThread() {
    const Lock lock(mMutex);
    const auto entry = mAdaptors.find(GetCurrentThreadID());
    return entry == mAdaptors.end() ? nullptr : entry->second.lock();
  }

  // Returns strong references, so that the caller can lock each adaptor after the registry's mutex
  // is released.
  std::vector<AdaptorPtr> GetAll() {
    std::vector<AdaptorPtr> adaptors;
    const Lock lock(mMutex);
    for (const auto& [thread, weak] : mAdaptors) {
      if (AdaptorPtr adaptor = weak.lock()) adaptors.push_back(std::move(adaptor));
    }
    return adaptors;
  }

 private:
  std::mutex mMutex;
  std::map<ThreadID, boost::weak_ptr<EventLoopAdaptor>> mAdaptors;
};

AdaptorRegistry& GetAdaptorRegistry() {
  static const Immortal<AdaptorRegistry> registry;
  return *registry;
}

void FlushCurrentThread() {
  if (const AdaptorPtr adaptor = GetAdaptorRegistry().FindForCurrentThread()) adaptor->Flush();
}

}  // namespace

boost::shared_ptr<AsyncEventLoopAdaptor> AdaptCurrentEventLoopAsExecutor(bool useMessageLoop) {
  return GetAdaptorRegistry().FindOrCreateForCurrentThread(useMessageLoop);
}

void SetEventLoopWakeUpCallback(const boost::function<void()>& callback) {
  GetWakeUpCallback().Set(callback);
  // Calls queued earlier may have found no callback to wake the host. With the new one set before
  // this check, a call is either seen here or wakes the host itself.
  if (std::ranges::any_of(GetAdaptorRegistry().GetAll(), &EventLoopAdaptor::HasPendingCalls))
    GetWakeUpCallback().Call();
}

}  // namespace orvcore::threads
