#pragma once

#include <chrono>
#include <thread>

#include <orvplayer/pipeline/sync/main_thread.h>

namespace orvtest {

// Long enough for an overloaded machine; a test that passes never sits it out.
inline constexpr std::chrono::seconds kPatience(60);

// Waits until `condition` holds, without serving the main thread. False when it never does.
template <class Condition>
[[nodiscard]] bool WaitUntil(const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The same, serving the main thread's queue meanwhile.
template <class Condition>
[[nodiscard]] bool ServeUntil(const Condition& condition) {
  return WaitUntil([&] {
    orvplayer::MainThread::Flush();
    return condition();
  });
}

}  // namespace orvtest
