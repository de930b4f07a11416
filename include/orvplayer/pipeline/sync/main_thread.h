// Runs work on the host's main thread: the thread that called orvplayer::Initialize. Signals that
// the library raises on its own threads wait in a queue until the host serves it, and playback
// cannot start before it does. Any thread but the device's may call these functions.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <orvcore/executor.h>
#include <orvplayer/export.h>

namespace orvplayer::MainThread {

// Runs `function` at once on the main thread, and posts it there from any other.
ORVPLAYER_API void CallFunction(const boost::function<void()>& function);

// While the library is not initialised, every thread counts as the main thread.
ORVPLAYER_API bool IsCallingThreadMainThread();

// Runs the calls that are waiting for the main thread; on any other thread it does nothing. A host
// calls it from its own loop. On Windows an ordinary message loop does the same.
ORVPLAYER_API void Flush();

// orvplayer::Initialize and orvplayer::Terminate call these.
ORVPLAYER_API void Initialize(
    const boost::shared_ptr<orvcore::threads::AsyncEventLoopAdaptor>& executor);
ORVPLAYER_API void Terminate();

}  // namespace orvplayer::MainThread
