/*
 * Checks the concurrency helpers under the pipeline: atomic words, a bounded queue for one
 * producer and one consumer, calls handed to the main thread, signal connections and groups of
 * tasks. The threaded tests poll with a wait helper or join a thread, so the outcome does not hang
 * on scheduling. Shared pointer counts serve as probes that show when a stored item or closure has
 * really been destroyed.
 */
#include <gmock/gmock.h>

#include <memory>
#include <thread>

#include <orvcore/gate.h>
#include <orvplayer/pipeline/sync/atomics.h>
#include <orvplayer/pipeline/sync/signal_connection_map.h>
#include <orvplayer/pipeline/sync/single_reader_single_writer_queue.h>
#include <orvplayer/pipeline/sync/task_group.h>

#include "support/scoped_main_thread.h"
#include "support/wait.h"

namespace orvplayer {
namespace {

TEST(AtomicsTest, CountersGiveTheNewValueAndExchangesTheOld) {
  std::uint32_t word = 0;
  EXPECT_EQ(AtomicIncrement(&word), 1u);
  EXPECT_FALSE(AtomicCompareExchange(&word, 0, 5));
  EXPECT_TRUE(AtomicCompareExchange(&word, 1, 5));
  EXPECT_EQ(AtomicExchange(&word, 1), 5u);
  EXPECT_EQ(AtomicDecrement(&word), 0u);
}

TEST(RingTest, HoldsItsCapacityAndLetsGoWhenResized) {
  const auto item = std::make_shared<int>();
  std::shared_ptr<int> taken;
  SingleReaderSingleWriterQueue<std::shared_ptr<int>> ring(2);
  // Both slots are usable, and a null pointer takes up a slot like any other item.
  EXPECT_TRUE(ring.Push(item) && ring.Push(nullptr));
  EXPECT_FALSE(ring.Push(item));
  ring.Resize(0);
  // Resizing must destroy the stored copy, which leaves the test's own reference as the last one.
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_FALSE(ring.Push(item) || ring.Pop(taken));
}

TEST(RingTest, KeepsTheOrderBetweenTwoThreads) {
  constexpr int kCount = 2000;
  // 2000 items through 37 slots wrap the indices about 54 times, so order must survive both a full
  // and an empty ring.
  SingleReaderSingleWriterQueue<int> ring(37);
  const std::jthread producer([&] {
    for (int item = 0; item < kCount; ++item) {
      ASSERT_TRUE(orvtest::WaitUntil([&] { return ring.Push(item); }));
    }
  });
  for (int expected = 0, item = -1; expected < kCount; ++expected) {
    ASSERT_TRUE(orvtest::WaitUntil([&] { return ring.Pop(item); }));
    EXPECT_EQ(item, expected);
  }
}

TEST(MainThreadTest, OnlyCallsFromOtherThreadsWaitAndOnlyWhileThereIsAMainThread) {
  int calls = 0;
  const auto call = [&] {
    MainThread::CallFunction([&] { ++calls; });
    MainThread::Flush();
  };
  {
    // While this object lives, calls from the other thread stay queued. The flush in call() runs
    // the queued one and its own, giving 2. Destroying the object runs the third, and after that a
    // call runs at once on its own thread.
    const orvtest::ScopedMainThread mainThread;
    std::thread(call).join();
    EXPECT_EQ(calls, 0);
    call();
    EXPECT_EQ(calls, 2);
    std::thread(call).join();
  }
  EXPECT_EQ(calls, 3);
  std::thread(call).join();
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(MainThread::IsCallingThreadMainThread());
}

TEST(SignalConnectionMapTest, ConnectsASenderOnceAndDisconnectsWhenItGoes) {
  std::vector<int> senders;
  SignalConnectionMap<int>::Signal signal;
  {
    SignalConnectionMap<int> map([&](int sender) { senders.push_back(sender); });
    map.Connect(1, signal);
    map.Connect(1, signal);
    signal(1);
    map.Disconnect(1);
    signal(2);
    map.Connect(1, signal);
  }
  signal(3);
  EXPECT_THAT(senders, testing::ElementsAre(1));
}

TEST(TaskGroupTest, WaitsForItsOwnTasksAndWhatTheyHoldButNotForOthers) {
  orvcore::threads::Gate release(false);
  const auto executor = orvcore::threads::CreateAsyncThreadedExecutor(
      "test", 2, orvcore::threads::ThreadPriority::kNormal, {}, {});
  // This task stays blocked until the gate opens on the last line, so a group that waited for
  // foreign tasks would hang here.
  executor->CallAsync([&] { release.Wait(orvcore::threads::Gate::kWaitForever); }, 0);
  const auto held = std::make_shared<int>(0);
  TaskGroup group;
  group.Post(*executor, [held] { *held = 1; });
  group.Wait();
  EXPECT_EQ(*held, 1);
  // Wait may return only after the task's closure is destroyed, not merely after its body has run.
  EXPECT_EQ(held.use_count(), 1);
  release.Open();
}

}  // namespace
}  // namespace orvplayer
