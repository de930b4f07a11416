#include <atomic>
#include <memory>
#include <vector>

#include <gmock/gmock.h>

#include <orvcore/executor.h>
#include <orvcore/gate.h>

#include "tests/platform/orvcore/deadline.h"

namespace orvcore::threads {
namespace {

using ::testing::ElementsAre;

constexpr int kSerial = 1;
constexpr int kGrowing = 4;
constexpr int kNeverMilliseconds = 3'600'000;

boost::shared_ptr<AsyncThreadedExecutor> CreateExecutor(int concurrency) {
  return CreateAsyncThreadedExecutor("test::Executor", concurrency, ThreadPriority::kNormal, {},
                                     {});
}

// A call that does nothing until its last copy is destroyed.
boost::function<void()> OnDestruction(const boost::function<void()>& action) {
  return [token = std::shared_ptr<void>(nullptr, [action](void*) { action(); })] {};
}

// Holds each thread that arrives until all have. MinGW's std::latch loses wake-ups.
class Meeting {
 public:
  explicit Meeting(int threads) : mAbsent(threads) {}

  void ArriveAndWait() {
    if (--mAbsent == 0) mComplete.Open();
    EXPECT_TRUE(mComplete.Wait(kDeadlineMilliseconds));
  }

 private:
  std::atomic<int> mAbsent;
  Gate mComplete{false};
};

TEST(SerialExecutor, RunsCallsInTheOrderTheyFallDueAndFlushBringsDelayedOnesForward) {
  const auto executor = CreateExecutor(kSerial);
  std::vector<int> order;
  executor->CallAsync([&] { order.push_back(5); }, 2 * kNeverMilliseconds);
  executor->CallAsync([&] { order.push_back(4); }, kNeverMilliseconds);
  for (const int number : {1, 2, 3})
    executor->CallAsync([&, number] { order.push_back(number); }, 0);
  executor->Flush();
  EXPECT_THAT(order, ElementsAre(1, 2, 3, 4, 5));
}

TEST(SerialExecutor, RunsItsHooksAroundTheCallsOnItsOwnThread) {
  std::vector<ThreadID> threads;
  const auto note = [&] { threads.push_back(GetCurrentThreadID()); };
  const auto executor = CreateAsyncThreadedExecutor("", kSerial, ThreadPriority::kHigh, note, note);
  executor->CallAsync(note, 0);
  executor->CallAsync([&] { EXPECT_TRUE(executor->IsExecutorThread()); }, 0);
  executor->Flush();
  EXPECT_FALSE(executor->IsExecutorThread());
  executor->Stop();
  ASSERT_EQ(threads.size(), 3U);
  EXPECT_THAT(threads,
              testing::Each(testing::AllOf(threads[0], testing::Ne(GetCurrentThreadID()))));
}

TEST(GrowingExecutor, RunsMoreLongCallsAtOnceThanItsConcurrency) {
  constexpr int kCalls = 3 * kGrowing;
  Meeting allRunning(kCalls + 1);
  const auto executor = CreateExecutor(kGrowing);
  for (int call = 0; call < kCalls; ++call)
    executor->CallAsync([&] { allRunning.ArriveAndWait(); }, call % 2);
  allRunning.ArriveAndWait();
}

TEST(GrowingExecutor, CallsThatFlushAndStopTogetherDoNotWaitForOneAnother) {
  Meeting allRunning(2);
  const auto executor = CreateExecutor(kGrowing);
  const auto call = [&] {
    allRunning.ArriveAndWait();
    executor->Flush();
    executor->Stop();
  };
  executor->CallAsync(call, 0);
  executor->CallAsync(call, 0);
  executor->Flush();
}

class ThreadedExecutor : public testing::TestWithParam<int> {
 protected:
  Gate mBegun{false};
  Gate mProceed{false};
  Gate mDone{false};
  boost::shared_ptr<AsyncThreadedExecutor> mExecutor = CreateExecutor(GetParam());
};
INSTANTIATE_TEST_SUITE_P(, ThreadedExecutor, testing::Values(kSerial, kGrowing));

TEST_P(ThreadedExecutor, ADelayedCallComesByItselfAndIsNotHeldUpByALaterDeadline) {
  std::atomic<bool> distantCallRan = false;
  mExecutor->CallAsync([&] { distantCallRan = true; }, kNeverMilliseconds);
  mExecutor->CallAsync([&] { mDone.Open(); }, 5);
  EXPECT_TRUE(mDone.Wait(kDeadlineMilliseconds));
  mExecutor->Stop();
  EXPECT_FALSE(distantCallRan);
}

TEST_P(ThreadedExecutor, FlushDoesNotWaitForACallThatPostsItselfAgain) {
  int runs = 0;
  const boost::function<void()> repeat = [&] {
    ++runs;
    mExecutor->CallAsync(repeat, kNeverMilliseconds);
  };
  mExecutor->CallAsync(repeat, kNeverMilliseconds);
  mExecutor->Flush();
  EXPECT_EQ(runs, 1);
}

TEST_P(ThreadedExecutor, FunctionObjectsDieOutsideTheLockBeforeFlushOrStopReturns) {
  int destroyed = 0;
  const auto useExecutor = [&] {
    mExecutor->CallAsync([] {}, 0);
    ++destroyed;
  };
  mExecutor->CallAsync(OnDestruction(useExecutor), kNeverMilliseconds);
  mExecutor->Flush();
  EXPECT_EQ(destroyed, 1);
  mExecutor->CallAsync(OnDestruction(useExecutor), kNeverMilliseconds);
  mExecutor->Stop();
  EXPECT_EQ(destroyed, 2);
}

TEST_P(ThreadedExecutor, StopWaitsForTheRunningCallAndDropsAllOthers) {
  bool finished = false;
  mExecutor->CallAsync(
      [&] {
        mBegun.Open();
        mProceed.Wait(kDeadlineMilliseconds);
        finished = true;
      },
      0);
  ASSERT_TRUE(mBegun.Wait(kDeadlineMilliseconds));
  // Dropping this call is what lets the running one end.
  mExecutor->CallAsync(OnDestruction([&] { mProceed.Open(); }), kNeverMilliseconds);
  mExecutor->Stop();
  EXPECT_TRUE(finished);

  mExecutor->CallAsync([] { ADD_FAILURE() << "ran after Stop"; }, 0);
  mExecutor->Flush();
}

TEST_P(ThreadedExecutor, ACallMayFlushStopAndReleaseItsOwnExecutor) {
  mExecutor->CallAsync(
      [&] {
        mProceed.Wait(kDeadlineMilliseconds);
        mExecutor->CallAsync([] {}, kNeverMilliseconds);
        mExecutor->Flush();
        mExecutor->Stop();
        mExecutor.reset();
        mDone.Open();
      },
      0);
  mProceed.Open();
  EXPECT_TRUE(mDone.Wait(kDeadlineMilliseconds));
}

TEST_P(ThreadedExecutor, AFunctionObjectMayHoldTheLastReferenceToItsExecutor) {
  AsyncExecutor* const borrowed = mExecutor.get();
  borrowed->CallAsync(OnDestruction([&] { mExecutor.reset(); }), kNeverMilliseconds);
  borrowed->Flush();
  EXPECT_EQ(mExecutor, nullptr);
}

}  // namespace
}  // namespace orvcore::threads
