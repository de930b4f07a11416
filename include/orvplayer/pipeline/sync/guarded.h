// A value that any thread may copy out or replace. The lock is held for the copy alone, so it is
// always the last in the lock order. Not for the device thread.
#pragma once

#include <mutex>
#include <utility>

#include <boost/thread/mutex.hpp>

namespace orvplayer {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : mValue(std::move(value)) {}

  T Get() const {
    const std::lock_guard lock(mMutex);
    return mValue;
  }

  // Returns the old value, whose destructor therefore runs outside the lock.
  T Set(T value) {
    const std::lock_guard lock(mMutex);
    std::swap(mValue, value);
    return value;
  }

 private:
  mutable boost::mutex mMutex;
  T mValue{};
};

}  // namespace orvplayer
