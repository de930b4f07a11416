#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "platform/orvcore/system_threads.h"

namespace orvcore::threads {
namespace {

constexpr wchar_t kWindowClass[] = L"orvcore::MessageLoopBell";
constexpr UINT kRingMessage = WM_USER;

// Shared by a bell and its window, either of which may go first.
struct BellState {
  void (*mAnswer)() = nullptr;
  // A queue holds only so many messages, and they are the host's to use.
  std::atomic<bool> mRinging{false};
};
using BellStatePtr = std::shared_ptr<BellState>;

BellStatePtr* GetWindowState(HWND window) {
  return reinterpret_cast<BellStatePtr*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// An exception must not unwind through the system's message dispatch.
LRESULT CALLBACK HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
  if (message == kRingMessage) {
    const BellStatePtr state = *GetWindowState(window);
    state->mRinging = false;
    state->mAnswer();
    return 0;
  }
  if (message == WM_NCDESTROY) {
    const std::unique_ptr<BellStatePtr> released(GetWindowState(window));
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// A hook, or Wine's desktop while it starts, may refuse a window without setting an error.
[[noreturn]] void ThrowWindowRefused(DWORD error) {
  if (error == ERROR_SUCCESS) throw std::runtime_error("message window: the system gave no reason");
  throw std::system_error(static_cast<int>(error), std::system_category(), "message window");
}

HWND CreateMessageWindow(const BellStatePtr& state) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = HandleMessage;
  windowClass.lpszClassName = kWindowClass;
  // A window may outlive its bell, so the code that serves it must stay loaded.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     kWindowClass, &windowClass.hInstance);
  RegisterClassW(&windowClass);  // Fails harmlessly from the second time on.

  auto windowState = std::make_unique<BellStatePtr>(state);
  // A refusal need not set an error, and the one left over would then be blamed for it.
  SetLastError(ERROR_SUCCESS);
  const HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      windowClass.hInstance, nullptr);
  if (window == nullptr) ThrowWindowRefused(GetLastError());
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(windowState.release()));
  return window;
}

// A message to a window, unlike one to a thread, also gets through a dialog's modal loop.
class WindowBell final : public MessageLoopBell {
 public:
  explicit WindowBell(void (*answer)())
      : mState(std::make_shared<BellState>(answer)), mWindow(CreateMessageWindow(mState)) {}

  ~WindowBell() override {
    // Only its own thread can destroy a window.
    if (!DestroyWindow(mWindow)) PostMessageW(mWindow, WM_CLOSE, 0, 0);
  }

  void Ring() override {
    if (mState->mRinging.exchange(true)) return;
    if (!PostMessageW(mWindow, kRingMessage, 0, 0)) mState->mRinging = false;
  }

 private:
  const BellStatePtr mState;
  const HWND mWindow;
};

int ToSystemPriority(ThreadPriority priority) {
  if (priority > ThreadPriority::kNormal) return THREAD_PRIORITY_ABOVE_NORMAL;
  if (priority < ThreadPriority::kNormal) return THREAD_PRIORITY_BELOW_NORMAL;
  return THREAD_PRIORITY_NORMAL;
}

}  // namespace

ThreadID GetCurrentThreadID() { return ::GetCurrentThreadId(); }

void ConfigureCurrentThread(const std::string& /*name*/, ThreadPriority priority) {
  SetThreadPriority(GetCurrentThread(), ToSystemPriority(priority));
}

std::unique_ptr<MessageLoopBell> MessageLoopBell::Create(void (*answer)()) {
  return std::make_unique<WindowBell>(answer);
}

}  // namespace orvcore::threads
