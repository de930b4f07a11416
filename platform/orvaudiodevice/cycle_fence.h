// Lets a control thread wait out the cycle that a real-time thread is in, at no cost to the latter
// but two atomic writes. The control thread changes a (sequentially consistent) atomic and calls
// Wait; from then on no cycle works with the old value. One thread at a time runs cycles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace orvaudiodevice {

class CycleFence {
 public:
  class Cycle {
   public:
    explicit Cycle(CycleFence& fence) : mEdges(fence.mEdges), mEdgesAtEnd(++mEdges + 1) {}
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;
    ~Cycle() { mEdges.store(mEdgesAtEnd, std::memory_order_release); }

   private:
    std::atomic<std::uint64_t>& mEdges;
    const std::uint64_t mEdgesAtEnd;
  };

  void Wait() const {
    const std::uint64_t edges = mEdges;
    if (edges % 2 == 0) return;
    // A cycle takes microseconds, unless its thread has been put aside.
    for (int attempt = 0; mEdges == edges; ++attempt) {
      if (attempt < kYieldsBeforeSleeping)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static constexpr int kYieldsBeforeSleeping = 200;

  // Beginnings and ends of cycles so far: odd while one is under way.
  std::atomic<std::uint64_t> mEdges{0};
};

}  // namespace orvaudiodevice
