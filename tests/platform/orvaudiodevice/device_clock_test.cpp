/*
 * Drives a DeviceClock with made-up times in seconds, so a test covers ten minutes without
 * waiting. Steer, FollowRealTime, Hold and Step set where the clock stands, and Read returns the
 * time gained since the previous Read. Each test passes the same stamp on from Read to Read.
 */
#include "platform/orvaudiodevice/device_clock.h"

#include <cmath>

#include <gtest/gtest.h>

namespace orvaudiodevice {
namespace {

constexpr double kTolerance = 0.025;

// A device whose crystal is fast, which reports in lumps and is a full buffer ahead from the start.
TEST(DeviceClockTest, GlidesOverBurstsWithoutDrifting) {
  constexpr double kCycle = 0.002;
  constexpr double kLump = 0.02;
  DeviceClock clock;
  unsigned long long stamp = 0;
  clock.Read(stamp, 0.0);

  double total = 0.0;
  for (int cycle = 1; cycle <= 300'000; ++cycle) {
    const double now = cycle * kCycle;
    const double played = 0.045 + now * 1.001;
    const double step = clock.Read(stamp, now);
    total += step;
    if (cycle % 3 == 1) clock.Steer(std::round(played / kLump) * kLump, kTolerance, now);

    if (cycle > 1) {
      ASSERT_NEAR(step, kCycle, 0.25 * kCycle) << now;
    }
    if (now > 2.0) {
      ASSERT_NEAR(total, played, 0.003) << now;
    }
  }
}

TEST(DeviceClockTest, WaitsForTheFirstSampleAndHaltsWithAStalledDevice) {
  DeviceClock clock;
  unsigned long long stamp = 0;
  clock.Read(stamp, 0.0);
  clock.Steer(-0.01, kTolerance, 0.0);
  EXPECT_EQ(clock.Read(stamp, 1.0), 0.0);

  clock.Steer(0.01, kTolerance, 1.0);
  EXPECT_NEAR(clock.Read(stamp, 5.0), 0.01 + kTolerance, 1e-9);
  // The new limit, 0.001 + 0.025 = 0.026, lies behind the 0.035 already read, so the reader gets 0
  // instead of a step back.
  clock.Steer(0.001, kTolerance, 5.0);
  EXPECT_EQ(clock.Read(stamp, 6.0), 0.0);

  // The next run counts from 0 again.
  clock.Hold(6.0);
  clock.Steer(0.01, kTolerance, 7.0);
  EXPECT_NEAR(clock.Read(stamp, 9.0), 0.01 + kTolerance, 1e-9);
}

TEST(DeviceClockTest, AReaderThatGotAheadOfAStopNeverSeesTimeGoBack) {
  DeviceClock clock;
  unsigned long long stamp = 0;
  clock.FollowRealTime(1.0);
  EXPECT_EQ(clock.Read(stamp, 1.0), 0.0);
  EXPECT_DOUBLE_EQ(clock.Read(stamp, 3.0), 2.0);

  clock.Hold(2.5);
  EXPECT_EQ(clock.Read(stamp, 4.0), 0.0);
  // The reader took 2.0 but the clock stopped at 1.5. The step brings it to 2.25, of which 0.25 is
  // new.
  clock.Step(0.75);
  EXPECT_DOUBLE_EQ(clock.Read(stamp, 4.0), 0.25);
}

}  // namespace
}  // namespace orvaudiodevice
