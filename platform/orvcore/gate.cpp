#include <orvcore/gate.h>

#include <chrono>
#include <thread>

namespace orvcore::threads {
namespace {

// Keeps a gate's destructor waiting. Taking the mutex there would not do: on Windows, unlocking
// still touches the mutex after another thread can have it.
class Visit {
 public:
  explicit Visit(std::atomic<std::uint32_t>& visitors) : mVisitors(visitors) { ++mVisitors; }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;
  ~Visit() { --mVisitors; }

 private:
  std::atomic<std::uint32_t>& mVisitors;
};

}  // namespace

Gate::Gate(bool open) : mOpen(open) {}

Gate::~Gate() {
  Open();
  while (mVisitors != 0) std::this_thread::yield();
}

void Gate::Open() {
  if (IsOpen()) return;
  const Visit visit(mVisitors);
  const std::lock_guard lock(mMutex);
  mOpen = true;
  ++mGeneration;
  mCondition.notify_all();
}

bool Gate::Wait(long milliseconds) {
  if (IsOpen()) return true;
  if (milliseconds == 0) return false;

  const Visit visit(mVisitors);
  std::unique_lock lock(mMutex);
  const auto opened = [this, generation = mGeneration] {
    return IsOpen() || mGeneration != generation;
  };
  if (milliseconds != kWaitForever)
    return mCondition.wait_for(lock, std::chrono::milliseconds(milliseconds), opened);
  mCondition.wait(lock, opened);
  return true;
}

}  // namespace orvcore::threads
