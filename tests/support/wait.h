#pragma once

#include <chrono>
#include <thread>

#include <orvplayer/pipeline/sync/main_thread.h>

namespace orvtest {

// Long enough for an overloaded machine; a test that passes never sits it out.
inline constexpr std::chrono::seconds kPatience(60);

// Sleeps for `pause` at least. The Windows build's thread library cuts a sleep down to whole
// milliseconds, so there a shorter one returns at once: a wait that pulls device blocks would play
// them back to back, and every report of the device's clock would look to the player like a stall.
inline void SleepAtLeast(std::chrono::microseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  std::this_thread::sleep_for(pause);
  while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Waits until `condition` holds, without serving the main thread. False when it never does.
template <class Condition>
[[nodiscard]] bool WaitUntil(const Condition& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    SleepAtLeast(std::chrono::microseconds(200));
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
