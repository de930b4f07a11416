// Executors run posted calls, on threads of their own or on the event loop of an existing thread.
// Any thread may call anything here. Posting locks and allocates, so the device thread must not.
//
// A call's function object is destroyed outside every executor lock. A call, or the destruction of
// its function object, may stop or release the executor that runs it.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <orvcore/export.h>

namespace orvcore::threads {

using ThreadID = std::uint64_t;

// Never 0. Safe on the device thread.
ORVPLATFORM_API ThreadID GetCurrentThreadID();

// A hint. It has no effect where only a privileged process may raise a priority.
enum class ThreadPriority { kLow = 1, kNormal = 3, kHigh = 5 };

// Releasing the last reference to an executor stops it.
class ORVPLATFORM_API AsyncExecutor {
 public:
  AsyncExecutor() = default;
  AsyncExecutor(const AsyncExecutor&) = delete;
  AsyncExecutor& operator=(const AsyncExecutor&) = delete;
  virtual ~AsyncExecutor();

  virtual void CallAsync(const boost::function<void()>& call, int delayMilliseconds) = 0;

  // Drops the calls that have not begun, and all that are posted later. Waits for those that are
  // running, except the caller's own.
  virtual void Stop() = 0;

  virtual bool IsExecutorThread() const = 0;

  // Returns once the calls posted before it have run and their function objects are destroyed.
  // Delayed ones become due at once. Calls posted after it are not waited for.
  virtual void Flush() = 0;
};

// Runs calls on threads of its own. An exception that leaves a call ends the process.
//
// From inside a call, Flush and Stop do not wait for what could never finish: the caller's own
// call, another that is itself inside Flush or Stop, or those queued behind on a single thread.
class ORVPLATFORM_API AsyncThreadedExecutor : public AsyncExecutor {
 public:
  ~AsyncThreadedExecutor() override;
};

// Runs calls in order on the thread that made it, whenever that thread calls Flush or, on Windows,
// dispatches its messages. The loop sets the pace, so delays are ignored.
//
// Flush is re-entrant, and does nothing on any other thread. An exception from a call leaves
// through Flush, and the calls behind it stay posted.
class ORVPLATFORM_API AsyncEventLoopAdaptor : public AsyncExecutor {
 public:
  ~AsyncEventLoopAdaptor() override;
};

// With a concurrency of 1, calls run one at a time, in the order in which they fall due. With more,
// another thread starts whenever all are busy, so endless loops never starve one another. Each
// thread runs the two hooks, which may be empty, first and last.
ORVPLATFORM_API boost::shared_ptr<AsyncThreadedExecutor> CreateAsyncThreadedExecutor(
    const std::string& name, int concurrency, ThreadPriority priority,
    const boost::function<void()>& onThreadStart, const boost::function<void()>& onThreadEnd);

// A thread has one adaptor: it is returned again for as long as anyone holds it. The call that
// creates it decides whether a Windows message loop serves it.
ORVPLATFORM_API boost::shared_ptr<AsyncEventLoopAdaptor> AdaptCurrentEventLoopAsExecutor(
    bool useMessageLoop);

// Lets a host sleep instead of polling: the callback runs on the posting thread after each post to
// any adaptor, and here if calls are already waiting. It should only nudge the host's loop.
// Process-wide; an empty function removes it. Once this returns, the old callback is not running,
// so do not call this while holding a lock that the callback takes.
ORVPLATFORM_API void SetEventLoopWakeUpCallback(const boost::function<void()>& callback);

}  // namespace orvcore::threads
