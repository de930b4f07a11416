/*
 * Builds the wake event on an auto-reset Win32 event: signals sent before a wait merge into one,
 * and the wait that takes it clears it.
 */
#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <system_error>

#include <orvcore/wake_event.h>

namespace orvcore::threads {
namespace {

// At the system's usual timer period, a wait of 2 ms would last about 16.
constexpr UINT kTimerPeriodMilliseconds = 1;

}  // namespace

class WakeEvent::Impl {
 public:
  Impl() {
    // Thrown before timeBeginPeriod, since the destructor, which ends the period, does not run
    // after a failed constructor.
    if (mEvent == nullptr)
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "wake event");
    timeBeginPeriod(kTimerPeriodMilliseconds);
  }

  ~Impl() {
    timeEndPeriod(kTimerPeriodMilliseconds);
    CloseHandle(mEvent);
  }

  const HANDLE mEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

WakeEvent::WakeEvent() : mImpl(std::make_unique<Impl>()) {}

WakeEvent::~WakeEvent() = default;

void WakeEvent::Signal() { SetEvent(mImpl->mEvent); }

bool WakeEvent::WaitFor(std::chrono::milliseconds timeout) {
  // A negative timeout becomes a poll, and the cap stays one below INFINITE, which would wait
  // without end.
  const auto milliseconds = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  return WaitForSingleObject(mImpl->mEvent, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
}

}  // namespace orvcore::threads
