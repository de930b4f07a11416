// Holds a host's callback. Any thread may call it or replace it. Calls run one at a time, and once
// Set has returned the old callback is running on no other thread, so the host may free what it
// used. The callback may itself use the slot.
#pragma once

#include <mutex>

#include <boost/function.hpp>

namespace orvcore {

template <typename... Args>
class CallbackSlot {
 public:
  using Callback = boost::function<void(Args...)>;

  void Set(Callback callback) {
    const std::lock_guard lock(mMutex);
    mCallback.swap(callback);
  }

  void Call(Args... args) {
    const std::lock_guard lock(mMutex);
    // The copy survives a Set from inside the call.
    if (const Callback callback = mCallback) callback(args...);
  }

 private:
  std::recursive_mutex mMutex;
  Callback mCallback;
};

}  // namespace orvcore
