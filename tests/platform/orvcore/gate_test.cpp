#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <orvcore/executor.h>
#include <orvcore/gate.h>
#include <orvcore/high_precision_time.h>
#include <orvcore/realtime.h>
#include <orvcore/trace.h>
#include <orvcore/wake_event.h>

#include "tests/platform/orvcore/deadline.h"

namespace orvcore::threads {
namespace {

using namespace std::chrono_literals;

constexpr int kRaceRounds = 200;

TEST(Gate, WaitReportsTheStateAndLeavesItAlone) {
  Gate gate(false);
  EXPECT_FALSE(gate.Wait(0));
  EXPECT_FALSE(gate.Wait(2));
  gate.Open();
  for (const long time : {0L, 2L, Gate::kWaitForever}) EXPECT_TRUE(gate.Wait(time));
  gate.Close();
  EXPECT_FALSE(gate.Wait(2));
}

TEST(Gate, OpeningWakesEveryWaiterEvenIfItClosesAgain) {
  Gate gate(false);
  std::vector<std::future<bool>> waits;
  for (const long time : {Gate::kWaitForever, Gate::kWaitForever, kDeadlineMilliseconds})
    waits.push_back(std::async(std::launch::async, [&gate, time] { return gate.Wait(time); }));
  for (std::future<bool>& wait : waits) {
    while (wait.wait_for(1ms) != std::future_status::ready) {
      gate.Open();
      gate.Close();
    }
    EXPECT_TRUE(wait.get());
  }
}

TEST(Gate, WhoeverSeesItOpenMayDestroyIt) {
  for (int round = 0; round < kRaceRounds; ++round) {
    auto gate = std::make_unique<Gate>(false);
    const std::jthread opener([borrowed = gate.get()] { borrowed->Open(); });
    const long time = round % 2 == 0 ? 0 : Gate::kWaitForever;
    while (!gate->Wait(time)) std::this_thread::yield();
    gate.reset();
  }
}

TEST(Gate, CloseRacingOpenLeavesNoWaiterAsleepOnAnOpenGate) {
  for (int round = 0; round < kRaceRounds; ++round) {
    Gate gate(false);
    const std::jthread opener([&] { gate.Open(); });
    const std::jthread reopener([&] {
      gate.Close();
      gate.Open();
    });
    gate.Wait(Gate::kWaitForever);
  }
}

TEST(WakeEvent, SignalsThatNoWaitHasTakenCountAsOne) {
  WakeEvent event;
  EXPECT_FALSE(event.WaitFor(2ms));
  event.Signal();
  event.Signal();
  EXPECT_TRUE(event.WaitFor(0ms));
  EXPECT_FALSE(event.WaitFor(0ms));
}

TEST(WakeEvent, NoSignalIsLostAndEachCarriesTheWritesBeforeIt) {
  constexpr std::chrono::milliseconds kDeadline(kDeadlineMilliseconds);
  WakeEvent ping;
  WakeEvent pong;
  int count = 0;
  const std::jthread partner([&] {
    for (int round = 0; round < kRaceRounds && ping.WaitFor(kDeadline); ++round) {
      ++count;
      pong.Signal();
    }
  });
  for (int round = 1; round <= kRaceRounds; ++round) {
    ping.Signal();
    ASSERT_TRUE(pong.WaitFor(kDeadline));
    ASSERT_EQ(count, round);
  }
}

bool ActAsDeviceThread(Gate& openGate, WakeEvent& event) ORV_NONBLOCKING {
  event.Signal();
  openGate.Open();
  openGate.Close();
  return !openGate.Wait(0) && GetCurrentThreadID() != 0 &&
         utility::HighPrecisionTime::GetTickCount() != 0 && debug::TraceChangeCount() >= 0 &&
         !debug::TraceEnabled("Player", 5, true);
}

TEST(DeviceThread, ItsCallsNeitherLockNorAllocate) {
  Gate gate(true);
  WakeEvent event;
  EXPECT_TRUE(ActAsDeviceThread(gate, event));
}

}  // namespace
}  // namespace orvcore::threads
