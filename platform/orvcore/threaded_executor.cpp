#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <orvcore/executor.h>

#include "platform/orvcore/system_threads.h"

namespace orvcore::threads {
namespace {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

struct PoolOptions {
  std::string mName;
  bool mSerial;
  ThreadPriority mPriority;
  boost::function<void()> mOnThreadStart;
  boost::function<void()> mOnThreadEnd;
};

// Calls live in list nodes, so that no function object is copied or destroyed under the lock.
struct Call {
  boost::function<void()> mFunction;
  Clock::time_point mDue;
  std::uint64_t mNumber = 0;  // Rises in the order of posting.
  ThreadID mThread = 0;       // Set once the call runs.
  bool mWaitsForPool = false;
};

// The executor's threads hold on to the pool, because a call may release the executor.
class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
 public:
  explicit ThreadPool(PoolOptions options) : mOptions(std::move(options)) {}

  ~ThreadPool() {
    for (std::thread& thread : mThreads) thread.detach();
  }

  void Post(const boost::function<void()>& function, std::chrono::milliseconds delay) {
    std::list<Call> node{{function, {}}};
    const Lock lock(mMutex);
    if (mStopped) return;
    EnsureIdleThread();
    Call& call = node.front();
    call.mDue = Clock::now() + delay;
    call.mNumber = ++mLastNumber;
    const auto isNotLater = [&](const Call& other) { return other.mDue <= call.mDue; };
    mPending.splice(std::find_if(mPending.rbegin(), mPending.rend(), isNotLater).base(), node);
    mWorkChanged.notify_one();
  }

  void Flush() {
    Lock lock(mMutex);
    const Clock::time_point now = Clock::now();
    for (Call& call : mPending) call.mDue = std::min(call.mDue, now);
    mWorkChanged.notify_all();
    WaitForCallsUpTo(mLastNumber, lock);
  }

  void Stop() {
    DropPendingCalls();
    Lock lock(mMutex);
    WaitForCallsUpTo(mLastNumber, lock);
    // Two of the pool's own threads could end up joining one another.
    if (IsPoolThread(lock)) return;
    std::vector<std::thread> threads = std::exchange(mThreads, {});
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
  }

  bool IsPoolThread() const { return IsPoolThread(Lock(mMutex)); }

 private:
  bool IsPoolThread(const Lock&) const {
    return std::ranges::count(mThreadIDs, GetCurrentThreadID()) != 0;
  }

  void DropPendingCalls() {
    std::list<Call> dropped;
    const Lock lock(mMutex);
    mStopped = true;
    dropped.swap(mPending);
    mWorkChanged.notify_all();
    mCallsChanged.notify_all();
  }

  void WaitForCallsUpTo(std::uint64_t number, Lock& lock) {
    const bool fromInside = IsPoolThread(lock);
    if (fromInside && mOptions.mSerial) return;
    const auto holdsUp = [&](const Call& call) {
      return call.mNumber <= number && !(fromInside && call.mWaitsForPool);
    };
    MarkOwnCallWaiting(true);
    mCallsChanged.wait(lock, [&] {
      return std::ranges::none_of(mRunning, holdsUp) && std::ranges::none_of(mPending, holdsUp);
    });
    MarkOwnCallWaiting(false);
  }

  void MarkOwnCallWaiting(bool waiting) {
    const auto own = std::ranges::find(mRunning, GetCurrentThreadID(), &Call::mThread);
    if (own == mRunning.end()) return;
    own->mWaitsForPool = waiting;
    mCallsChanged.notify_all();
  }

  void EnsureIdleThread() {
    if (mThreads.size() > mRunning.size() || (mOptions.mSerial && !mThreads.empty())) return;
    mThreads.emplace_back([pool = shared_from_this()] { pool->RunThread(); });
  }

  void RunThread() {
    ConfigureCurrentThread(mOptions.mName, mOptions.mPriority);
    Lock lock(mMutex);
    mThreadIDs.push_back(GetCurrentThreadID());
    RunHook(mOptions.mOnThreadStart, lock);
    while (WaitForDueCall(lock)) RunFirstCall(lock);
    RunHook(mOptions.mOnThreadEnd, lock);
    // The system may give the id to a new thread.
    std::erase(mThreadIDs, GetCurrentThreadID());
  }

  static void RunHook(const boost::function<void()>& hook, Lock& lock) {
    if (!hook) return;
    lock.unlock();
    hook();
    lock.lock();
  }

  // False once the pool is stopped.
  bool WaitForDueCall(Lock& lock) {
    while (!mStopped) {
      if (mPending.empty()) {
        mWorkChanged.wait(lock);
        continue;
      }
      const Clock::time_point due = mPending.front().mDue;
      if (due <= Clock::now()) return true;
      mWorkChanged.wait_until(lock, due);
    }
    return false;
  }

  void RunFirstCall(Lock& lock) {
    const auto call = mPending.begin();
    call->mThread = GetCurrentThreadID();
    mRunning.splice(mRunning.end(), mPending, call);
    if (!mPending.empty()) {
      // This call may never end, so another thread must watch the rest.
      EnsureIdleThread();
      mWorkChanged.notify_one();
    }

    lock.unlock();
    call->mFunction();
    call->mFunction.clear();
    lock.lock();

    mRunning.erase(call);
    mCallsChanged.notify_all();
  }

  // Set once.
  const PoolOptions mOptions;

  // Under mMutex.
  mutable std::mutex mMutex;
  std::condition_variable mWorkChanged;   // Idle threads wait here.
  std::condition_variable mCallsChanged;  // Flush and Stop wait here.
  std::list<Call> mPending;               // In the order in which they fall due.
  std::list<Call> mRunning;
  std::vector<std::thread> mThreads;
  std::vector<ThreadID> mThreadIDs;
  std::uint64_t mLastNumber = 0;
  bool mStopped = false;
};

class ThreadedExecutor final : public AsyncThreadedExecutor {
 public:
  explicit ThreadedExecutor(PoolOptions options)
      : mPool(std::make_shared<ThreadPool>(std::move(options))) {}
  ~ThreadedExecutor() override { mPool->Stop(); }

  void CallAsync(const boost::function<void()>& call, int delayMilliseconds) override {
    HoldPool()->Post(call, std::chrono::milliseconds(std::max(delayMilliseconds, 0)));
  }
  void Stop() override { HoldPool()->Stop(); }
  bool IsExecutorThread() const override { return mPool->IsPoolThread(); }
  void Flush() override { HoldPool()->Flush(); }

 private:
  // A call may release the executor while one of its operations is under way.
  std::shared_ptr<ThreadPool> HoldPool() const { return mPool; }

  const std::shared_ptr<ThreadPool> mPool;
};

}  // namespace

boost::shared_ptr<AsyncThreadedExecutor> CreateAsyncThreadedExecutor(
    const std::string& name, int concurrency, ThreadPriority priority,
    const boost::function<void()>& onThreadStart, const boost::function<void()>& onThreadEnd) {
  return boost::make_shared<ThreadedExecutor>(
      PoolOptions{name, concurrency <= 1, priority, onThreadStart, onThreadEnd});
}

}  // namespace orvcore::threads
