/*
 * Keeps one shared executor that stands for the main thread; Initialize sets it and Terminate
 * empties it. Each caller first takes its own copy of the pointer, so the executor lives through
 * the call even if it's replaced meanwhile. With no executor set, any thread counts as the main
 * thread and functions run at once.
 */
#include <orvplayer/pipeline/sync/main_thread.h>

#include <orvcore/immortal.h>
#include <orvplayer/pipeline/sync/guarded.h>

namespace orvplayer::MainThread {
namespace {

using Executor = boost::shared_ptr<orvcore::threads::AsyncEventLoopAdaptor>;

Guarded<Executor>& MainThreadExecutor() {
  static const orvcore::Immortal<Guarded<Executor>> mMainThreadExecutor;
  return *mMainThreadExecutor;
}

}  // namespace

void CallFunction(const boost::function<void()>& function) {
  const Executor executor = MainThreadExecutor().Get();
  if (executor && !executor->IsExecutorThread()) {
    executor->CallAsync(function, 0);
  } else {
    function();
  }
}

bool IsCallingThreadMainThread() {
  const Executor executor = MainThreadExecutor().Get();
  return !executor || executor->IsExecutorThread();
}

void Flush() {
  const Executor executor = MainThreadExecutor().Get();
  if (executor && executor->IsExecutorThread()) executor->Flush();
}

void Initialize(const Executor& executor) { MainThreadExecutor().Set(executor); }

void Terminate() {
  // Flush needs the executor that the next line takes away. Off the executor's thread it does
  // nothing.
  Flush();
  MainThreadExecutor().Set({});
}

}  // namespace orvplayer::MainThread
