// The time that the devices have played, one after another. It never runs backwards.
//
// Any number of threads read it without waiting. One thread at a time moves it: the I/O thread
// while the device runs, and the thread that controls the device otherwise. `now` is the system's
// monotonic time in seconds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace orvaudiodevice {

class DeviceClock {
 public:
  // Returns the seconds since `stamp` and moves it on. A stamp of 0 only gets set.
  double Read(unsigned long long& stamp, double now) const;

  // Stands still, and makes this the position from which Steer counts.
  void Hold(double now);
  void FollowRealTime(double now);
  // For a clock that stands still in between.
  void Step(double seconds);
  // Glides on from where it is, at a pace that closes the gap to `target` gradually. Should no
  // further call come, it halts `tolerance` beyond the target. A target of 0 or less means that
  // nothing has been played yet.
  void Steer(double target, double tolerance, double now);

 private:
  // Positions are whole units, of which every usual sample period is a multiple. Sums of blocks
  // are therefore exact.
  using Units = std::int64_t;

  struct Course {
    Units PositionAt(double now) const;

    Units mStart = 0;
    Units mEnd = 0;
    double mStartTime = 0.0;
    double mPace = 0.0;
  };

  struct Slot {
    std::atomic<Units> mStart{0};
    std::atomic<Units> mEnd{0};
    std::atomic<double> mStartTime{0.0};
    std::atomic<double> mPace{0.0};
  };

  void Publish(const Course& course);
  Course LoadCourse() const;

  // Owned by the thread that moves the clock.
  Course mCourse;
  Units mOrigin = 0;

  // Atomic. Courses go into the slots by turns, so a writer that is interrupted half way is never
  // in the slot that readers need.
  std::array<Slot, 2> mSlots;
  std::atomic<std::uint64_t> mVersion{0};
};

}  // namespace orvaudiodevice
