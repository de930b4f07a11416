#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <utility>

namespace orvplayer {

// A process-wide object that is never destroyed. A host may exit while it plays, and the library's
// threads then outlive the static destructors.
template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args)
      : mObject(new (mStorage.data()) T(std::forward<Args>(args)...)) {}

  T& operator*() const { return *mObject; }
  T* operator->() const { return mObject; }

 private:
  alignas(T) std::array<std::byte, sizeof(T)> mStorage{};
  T* const mObject;
};

}  // namespace orvplayer
