// The only way in which the device thread takes a lock: it tries once and never waits.
#pragma once

#include <boost/noncopyable.hpp>

#include <orvcore/realtime.h>

namespace orvplayer {

template <class Mutex>
class [[nodiscard]] TriedLock : private boost::noncopyable {
 public:
  explicit TriedLock(Mutex& mutex) : mMutex(mutex.try_lock() ? &mutex : nullptr) {}

  ~TriedLock() {
    if (!mMutex) return;
    // Releasing may wake a waiter, but never waits itself.
    const orvcore::threads::RealtimeExemption exemption;
    mMutex->unlock();
  }

  explicit operator bool() const { return mMutex != nullptr; }

 private:
  Mutex* const mMutex;
};

}  // namespace orvplayer
