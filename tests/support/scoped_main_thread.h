#pragma once

#include <orvplayer/pipeline/sync/main_thread.h>

namespace orvtest {

// Makes this thread the main thread for a while, without starting the rest of the library.
struct ScopedMainThread {
  ScopedMainThread() {
    orvplayer::MainThread::Initialize(orvcore::threads::AdaptCurrentEventLoopAsExecutor(false));
  }
  ~ScopedMainThread() { orvplayer::MainThread::Terminate(); }
};

}  // namespace orvtest
