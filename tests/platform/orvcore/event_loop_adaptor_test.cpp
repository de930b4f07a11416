#if defined(_WIN32)
#include <windows.h>
#endif

#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>

#include <orvcore/executor.h>

namespace orvcore::threads {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

template <typename Action>
void OnAnotherThread(const Action& action) {
  std::thread(action).join();
}

class EventLoopAdaptor : public testing::Test {
 protected:
  ~EventLoopAdaptor() override { SetEventLoopWakeUpCallback({}); }

  void Post(int number) {
    mAdaptor->CallAsync([this, number] { mOrder.push_back(number); }, 0);
  }

  std::vector<int> mOrder;
  boost::shared_ptr<AsyncEventLoopAdaptor> mAdaptor = AdaptCurrentEventLoopAsExecutor(true);
};

TEST_F(EventLoopAdaptor, EachThreadHasOneAndOnlyThatThreadRunsItsCalls) {
  EXPECT_EQ(AdaptCurrentEventLoopAsExecutor(true), mAdaptor);
  EXPECT_TRUE(mAdaptor->IsExecutorThread());
  OnAnotherThread([&] {
    EXPECT_NE(AdaptCurrentEventLoopAsExecutor(true), mAdaptor);
    EXPECT_FALSE(mAdaptor->IsExecutorThread());
    Post(1);
    mAdaptor->Flush();
  });
  EXPECT_THAT(mOrder, IsEmpty());
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, ElementsAre(1));
}

TEST_F(EventLoopAdaptor, ANestedFlushKeepsTheOrderAndLaterPostsWaitForTheNextFlush) {
  mAdaptor->CallAsync(
      [&] {
        Post(2);
        mAdaptor->Flush();
        mOrder.push_back(3);
        Post(4);
      },
      0);
  Post(1);
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, ElementsAre(1, 2, 3));
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, ElementsAre(1, 2, 3, 4));
}

TEST_F(EventLoopAdaptor, AnExceptionLosesNoOtherCall) {
  mAdaptor->CallAsync([] { throw std::runtime_error("from the host"); }, 0);
  Post(1);
  EXPECT_THROW(mAdaptor->Flush(), std::runtime_error);
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, ElementsAre(1));
  OnAnotherThread([&] { mAdaptor->Stop(); });
}

TEST_F(EventLoopAdaptor, ACallMayStopAndReleaseTheAdaptor) {
  mAdaptor->CallAsync(
      [&] {
        mAdaptor->Stop();
        Post(2);
        mAdaptor.reset();
      },
      0);
  Post(1);
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, IsEmpty());

  mAdaptor = AdaptCurrentEventLoopAsExecutor(true);
  Post(3);
  mAdaptor->Flush();
  EXPECT_THAT(mOrder, ElementsAre(3));
}

TEST_F(EventLoopAdaptor, TheWakeUpCallbackMissesNoCallWheneverItIsSet) {
  int wakeUps = 0;
  Post(1);
  SetEventLoopWakeUpCallback([&] { ++wakeUps; });
  EXPECT_EQ(wakeUps, 1);
  OnAnotherThread([&] { Post(2); });
  EXPECT_EQ(wakeUps, 2);
  SetEventLoopWakeUpCallback({});
  Post(3);
  EXPECT_EQ(wakeUps, 2);
}

#if defined(_WIN32)
void RunMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}

TEST_F(EventLoopAdaptor, AnOrdinaryMessageLoopServesIt) {
  // More than a message queue holds.
  constexpr int kCalls = 20'000;
  OnAnotherThread([&] {
    for (int number = 0; number < kCalls; ++number) Post(number);
  });
  std::jthread latePoster;
  const auto postQuit = [&] { mAdaptor->CallAsync([] { PostQuitMessage(0); }, 0); };
  mAdaptor->CallAsync([&] { latePoster = std::jthread(postQuit); }, 0);
  RunMessageLoop();
  EXPECT_EQ(mOrder.size(), std::size_t{kCalls});
}

TEST_F(EventLoopAdaptor, AModalLoopInsideACallServesTheCallsBehindIt) {
  mAdaptor->CallAsync(
      [] {
        RunMessageLoop();
        PostQuitMessage(0);
      },
      0);
  mAdaptor->CallAsync([] { PostQuitMessage(0); }, 0);
  RunMessageLoop();
}

TEST_F(EventLoopAdaptor, AMessageMayOutliveAnAdaptorReleasedOnAnotherThread) {
  Post(1);
  OnAnotherThread([&] { mAdaptor.reset(); });
  PostQuitMessage(0);
  RunMessageLoop();
  EXPECT_THAT(mOrder, IsEmpty());
}

// Vetoes every window of the thread that installs it, as the system may do without a reason.
LRESULT CALLBACK RefuseWindows(int code, WPARAM wParam, LPARAM lParam) {
  return code == HCBT_CREATEWND ? 1 : CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST_F(EventLoopAdaptor, AWindowRefusedWithoutAReasonIsNotBlamedOnAnEarlierError) {
  OnAnotherThread([] {
    using Hook = std::unique_ptr<std::remove_pointer_t<HHOOK>, decltype(&UnhookWindowsHookEx)>;
    const Hook hook(SetWindowsHookExW(WH_CBT, RefuseWindows, nullptr, GetCurrentThreadId()),
                    UnhookWindowsHookEx);
    ASSERT_NE(hook, nullptr);
    SetLastError(ERROR_FILE_NOT_FOUND);
    try {
      AdaptCurrentEventLoopAsExecutor(true);
      ADD_FAILURE() << "a window was made";
    } catch (const std::runtime_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("no reason"));
    }
  });
}
#endif

}  // namespace
}  // namespace orvcore::threads
