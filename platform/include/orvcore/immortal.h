// A process-wide object that is never destroyed. A host may exit while sound plays, and the
// library's threads then outlive the static destructors. Declare it as a function's static, so that
// the first call from any thread builds it:
//
//   Registry& GetRegistry() {
//     static const orvcore::Immortal<Registry> registry;
//     return *registry;
//   }
#pragma once

#include <array>
#include <cstddef>
#include <new>
#include <utility>

namespace orvcore {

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

}  // namespace orvcore
