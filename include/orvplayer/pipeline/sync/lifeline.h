// A link to an object that may be destroyed first: what a slot, a posted call or a completion holds
// where a counted reference would keep the object alive for good. The object keeps one copy and
// cuts it first thing in its destructor. Any thread but the device's may use a copy.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace orvplayer {

template <class T>
class Lifeline {
 public:
  explicit Lifeline(T* object) : mLink(std::make_shared<Link>()) { mLink->mObject = object; }

  // Waits for a Visit that is under way on another thread.
  void Cut() {
    const std::lock_guard lock(mLink->mMutex);
    mLink->mObject = nullptr;
  }

  // Calls `visit` with the object, unless it is gone, and holds its destruction off meanwhile.
  // Visits exclude one another. The visitor never becomes the thread that destroys the object.
  template <class Visitor>
  void Visit(const Visitor& visit) const {
    const std::lock_guard lock(mLink->mMutex);
    if (mLink->mObject) visit(*mLink->mObject);
  }

  // Null once the object is gone. Only the thread that would destroy it may use the result.
  T* Peek() const {
    const std::lock_guard lock(mLink->mMutex);
    return mLink->mObject;
  }

  // A new reference to a counted object; null once its last reference has gone.
  boost::intrusive_ptr<T> Hold() const {
    const std::lock_guard lock(mLink->mMutex);
    if (!mLink->mObject || !mLink->mObject->TryAddRef()) return nullptr;
    return boost::intrusive_ptr<T>(mLink->mObject, /*add_ref=*/false);
  }

  // A function that calls `member` on a counted object for as long as that lives.
  template <class Result, class... Args>
  auto Bind(Result (T::*member)(Args...)) const {
    return [line = *this, member](Args... args) {
      if (const auto object = line.Hold()) (object.get()->*member)(std::forward<Args>(args)...);
    };
  }

  // The lock that visits hold, for the object's own changes to what they read.
  boost::recursive_mutex& GetMutex() const { return mLink->mMutex; }

 private:
  struct Link {
    boost::recursive_mutex mMutex;
    T* mObject = nullptr;
  };
  std::shared_ptr<Link> mLink;
};

}  // namespace orvplayer
