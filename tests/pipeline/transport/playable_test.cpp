/*
 * Checks the state word, the command queue and the scrub requests of Playable through a minimal
 * transport that exposes protected members. State changes are compared bit by bit, and their
 * atomicity is tested from two threads. Commands written on one thread run when some thread
 * dispatches them, so the queue tests look at order, overflow, exceptions and the release of
 * closures. Scrub tests store a current window first and then offer new ones against it.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <thread>

#include <orvcore/realtime.h>
#include <orvplayer/pipeline/transport/playable.h>

namespace orvplayer {
namespace {

// Supplies the smallest bodies that make Playable concrete, with one position that also serves as
// the frame. Both overloads of SetPlayableState count the call before passing it on, which shows
// whether a transition bypassed the virtual functions.
struct Transport : Playable {
  void PreRoll() override {}
  long long GetPosition() const override { return mPosition; }
  long long GetCurrentFrame() const override { return mPosition; }
  void SetPosition(long long position) override { mPosition = position; }
  Clock<long long> GetClock() const override { return {}; }
  void Process() override {}
  void DispatchAsDevice() ORV_NONBLOCKING { DispatchOnDeviceThread(); }
  // A derived transport sees every change of state here.
  void SetPlayableState(unsigned long state) override {
    ++mStores;
    Playable::SetPlayableState(state);
  }
  void SetPlayableState(unsigned long set, unsigned long clear) override {
    ++mStores;
    Playable::SetPlayableState(set, clear);
  }

  // Atomic because one test changes the state from two threads at once.
  std::atomic<int> mStores = 0;
  using Playable::CallOnMainThread;
  using Playable::mState;
  using Playable::StoreCurrentScrubRequest;
};

TEST(PlayableTest, EachTransitionTouchesOnlyItsOwnBits) {
  constexpr std::uint32_t kAll = 0xFF7;
  const struct {
    void (*mApply)(Playable&);
    std::uint32_t mFromNone, mCleared;
  } transitions[] = {
      {[](Playable& it) { it.Start(); }, 0x4, 0x1C3},
      {[](Playable& it) { it.RecordPending(), it.Start(); }, 0x14, 0x1C3},
      {[](Playable& it) { it.Stop(true); }, 0x100, 0x57},
      {[](Playable& it) { it.Stop(false); }, 0x100, 0x17},
      {[](Playable& it) { it.Record(); }, 0x10, 0x2},
      {[](Playable& it) { it.StopRecord(); }, 0, 0x10},
      {[](Playable& it) { it.StartScrubbing(); }, 0x800, 0x400},
      {[](Playable& it) { it.StopScrubbing(); }, 0, 0xC00},
  };
  // Each transition runs twice: from 0, where the result is the bits it sets, and from kAll, where
  // the missing bits are those it clears. Start gives 0x4 from 0, and from 0xFF7 it leaves 0xE34.
  // The exchange reads the first result and loads kAll for the second run.
  for (const auto& [apply, fromNone, cleared] : transitions) {
    Transport transport;
    transport.mState = 0;
    apply(transport);
    EXPECT_EQ(transport.mState.exchange(kAll), fromNone);
    apply(transport);
    EXPECT_EQ(transport.mState, kAll & ~cleared);
    // At least one store per run, and more for the row that makes two calls.
    EXPECT_GE(transport.mStores, 2) << "the transition that clears " << cleared;
  }
}

TEST(PlayableTest, TransitionsFromTwoThreadsLoseNothing) {
  Transport transport;
  // Each thread flips its own flag and reads it back at once. Both flags share one word, so a
  // plain read, change and write would now and then undo the other thread's flip.
  const auto toggle = [&](auto set, auto get) {
    for (int turn = 0; turn < 50000; ++turn) {
      (transport.*set)(turn % 2 == 0);
      ASSERT_EQ((transport.*get)(), turn % 2 == 0);
    }
  };
  const std::jthread other([&] { toggle(&Playable::SetLooping, &Playable::IsLooping); });
  toggle(&Playable::SetInputMonitoring, &Playable::IsInputMonitoring);
}

TEST(PlayableTest, AFullCommandQueueRefusesAWriteButNotAChangeAndStartDropsBoth) {
  Transport transport;
  int ran = 0;
  for (int index = 0; index < 32; ++index) {
    EXPECT_TRUE(transport.WriteToCommandQueue([&, index] { EXPECT_EQ(ran++, index); }));
  }
  EXPECT_FALSE(transport.WriteToCommandQueue([] {}));
  // The queue holds 32, so this command goes beyond it, yet it must run after those already
  // queued.
  transport.QueueCommand([&] { EXPECT_EQ(ran++, 32); });
  EXPECT_TRUE(transport.DispatchCommandQueue());
  EXPECT_EQ(ran, 33);

  // 40 commands fill the queue and spill over, so Start has to empty both places. The dispatch
  // then returns false because nothing was left to run.
  for (int index = 0; index < 40; ++index) transport.QueueCommand([] { ADD_FAILURE(); });
  transport.Start();
  EXPECT_FALSE(transport.DispatchCommandQueue());
}

TEST(PlayableTest, ACommandThatThrowsLeavesTheRestQueuedAndTheSignalsBeforeItRaised) {
  Transport transport;
  int raised = 0;
  transport.WriteToCommandQueue([&] { transport.CallOnMainThread([&] { ++raised; }); });
  // An empty function throws when called. The throwing command is used up, the one behind it stays
  // for the next dispatch, and the call raised before the throw is still delivered, exactly once.
  transport.WriteToCommandQueue({});
  transport.WriteToCommandQueue([] {});
  EXPECT_THROW(transport.DispatchCommandQueue(), boost::bad_function_call);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(transport.DispatchCommandQueue());
  EXPECT_EQ(raised, 1);
  EXPECT_FALSE(transport.HasUnfinishedCommands());
}

TEST(PlayableTest, TwoWritersAndTwoDispatchersRunEachCommandOnceInOrderAndFreeIt) {
  constexpr int kCount = 2000;
  Transport transport;
  const auto held = std::make_shared<int>();
  // Plain integers are enough only if the two dispatchers never run commands at the same time, so
  // this also tests their mutual exclusion.
  int ran[2] = {};
  std::atomic<int> faults{0};
  const auto write = [&](int writer) {
    for (int index = 0; index < kCount; ++index) {
      transport.QueueCommand([&, held, writer, index] { faults += ran[writer]++ != index; });
    }
  };
  {
    const std::jthread device([&](std::stop_token stop) {
      while (!stop.stop_requested()) transport.DispatchAsDevice();
    });
    const std::jthread worker([&](std::stop_token stop) {
      while (!stop.stop_requested()) transport.DispatchCommandQueue();
    });
    // Declared last and therefore joined first, so both dispatchers keep running until the two
    // writers are done. Whatever is still queued then is drained by the dispatch after the block.
    const std::jthread otherWriter(write, 1);
    write(0);
  }
  transport.DispatchCommandQueue();
  EXPECT_THAT(ran, testing::Each(kCount));
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(PlayableTest, AScrubWindowIsRefusedWhenItBeginsInsideTheCurrentOne) {
  // The current window is 1000 to 2000 with its end included, so 2000 is refused and 2001
  // accepted. Backward play begins at the end of a window, which is why 1500 is refused and 999
  // accepted. At speed 0 the overlap does not matter.
  const struct {
    long long mStart, mEnd;
    float mSpeed;
    bool mAccepted;
  } cases[] = {{1000, 3000, 1, false}, {2000, 3000, 1, false}, {2001, 3000, 1, true},
               {0, 1500, -1, false},   {0, 999, -1, true},     {1500, 1600, 0, true}};
  for (const auto& [start, end, speed, accepted] : cases) {
    const Playable::ScrubRequest request{start, start, start, end, speed, false};
    Transport transport;
    transport.StoreCurrentScrubRequest({1000, 1000, 1000, 2000, 1, false});
    EXPECT_EQ(transport.WriteScrubRequest(request), accepted) << start << " to " << end;
    // A new scrub lets any window in, if the queue of one has room.
    transport.StartScrubbing();
    // The answer flips: an accepted request still fills the only slot, while a refused one left it
    // free.
    EXPECT_NE(transport.WriteScrubRequest(request), accepted);
  }
}

}  // namespace
}  // namespace orvplayer
