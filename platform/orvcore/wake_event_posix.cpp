#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include <orvcore/wake_event.h>

namespace orvcore::threads {
namespace {

timespec MonotonicTimeAfter(std::chrono::nanoseconds delay) {
  constexpr long kNanosPerSecond = 1'000'000'000;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long nanos = now.tv_nsec + delay.count();
  return {now.tv_sec + nanos / kNanosPerSecond, nanos % kNanosPerSecond};
}

}  // namespace

class WakeEvent::Impl {
 public:
  Impl() { sem_init(&mSemaphore, 0, 0); }
  ~Impl() { sem_destroy(&mSemaphore); }

  void Signal() {
    if (!mSignalled.exchange(true)) sem_post(&mSemaphore);
  }

  bool WaitFor(std::chrono::milliseconds timeout) {
    const timespec deadline = MonotonicTimeAfter(timeout);
    while (sem_clockwait(&mSemaphore, CLOCK_MONOTONIC, &deadline) != 0) {
      if (errno != EINTR) return false;
    }
    return mSignalled.exchange(false);
  }

 private:
  sem_t mSemaphore{};
  // Keeps the semaphore's count at 0 or 1. Because both sides exchange it, a waiter sees the writes
  // of every signaller that it stands for; ThreadSanitizer does not know sem_clockwait.
  std::atomic<bool> mSignalled{false};
};

WakeEvent::WakeEvent() : mImpl(std::make_unique<Impl>()) {}

WakeEvent::~WakeEvent() = default;

void WakeEvent::Signal() { mImpl->Signal(); }

bool WakeEvent::WaitFor(std::chrono::milliseconds timeout) { return mImpl->WaitFor(timeout); }

}  // namespace orvcore::threads
