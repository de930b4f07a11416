// A flag that threads can wait for. Any thread may call anything. IsOpen, Close and Wait(0) take no
// lock; Open takes one only when the gate is closed.
//
// A thread that has seen the gate open may destroy it at once, even while the opener is still
// inside Open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <orvcore/export.h>

namespace orvcore::threads {

class ORVPLATFORM_API Gate {
 public:
  static constexpr long kWaitForever = -1;

  explicit Gate(bool open);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Opens the gate first, so that no waiter is left behind.
  ~Gate();

  // Ends every wait in progress, even if the gate is closed again before the waiter runs.
  void Open();
  void Close() { mOpen = false; }
  bool IsOpen() const { return mOpen; }

  // Returns true when the gate is open or opens in time. A time of 0 only polls.
  bool Wait(long milliseconds);

 private:
  // Atomic. The flag turns true only under mMutex, so no waiter can miss it.
  std::atomic<bool> mOpen;
  std::atomic<std::uint32_t> mVisitors{0};  // Threads that may still touch the fields below.

  // Under mMutex.
  std::mutex mMutex;
  std::condition_variable mCondition;
  std::uint32_t mGeneration = 0;  // Counts the openings.
};

}  // namespace orvcore::threads
