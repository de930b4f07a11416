// Process-wide state, created on first use by any thread. It is never destroyed, because our
// threads may still be running while the process exits.
#pragma once

namespace orvcore {

template <typename T>
T& ProcessWide() {
  static T* const instance = new T;
  return *instance;
}

}  // namespace orvcore
