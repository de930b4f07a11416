/*
 * Turns progress reports into a position that can be read between them. The position follows a
 * course, from mStart at mStartTime with mPace up to mEnd. The calls that move the clock publish a
 * new course, which takes over from the old one, and Read evaluates the latest at its own time.
 */
#include "device_clock.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvaudiodevice {
namespace {

// One sample is 32000 units at 44100 Hz and 29400 at 48000 Hz.
constexpr double kUnitsPerSecond = 1'411'200'000.0;

// A gap closes over this many tolerances, so a target's jitter bends the pace by a tenth at most.
constexpr double kSettlingTolerances = 10.0;
constexpr double kMinPace = 0.5;
constexpr double kMaxPace = 1.5;

std::int64_t ToUnits(double seconds) { return std::llround(seconds * kUnitsPerSecond); }
double ToSeconds(std::int64_t units) { return static_cast<double>(units) / kUnitsPerSecond; }

}  // namespace

DeviceClock::Units DeviceClock::Course::PositionAt(double now) const {
  return std::min(mEnd, mStart + ToUnits(std::max(now - mStartTime, 0.0) * mPace));
}

double DeviceClock::Read(unsigned long long& stamp, double now) const {
  // Stamps are one ahead of positions, which keeps 0 free.
  const auto current = static_cast<unsigned long long>(LoadCourse().PositionAt(now)) + 1;
  const unsigned long long previous = stamp == 0 ? current : stamp;
  // A reader with an older time gets 0 rather than a step back, and its stamp stays.
  stamp = std::max(previous, current);
  return ToSeconds(static_cast<Units>(stamp - previous));
}

void DeviceClock::Hold(double now) {
  mOrigin = mCourse.PositionAt(now);
  Publish({mOrigin, mOrigin, now, 0.0});
}

void DeviceClock::FollowRealTime(double now) {
  Publish({mCourse.PositionAt(now), std::numeric_limits<Units>::max(), now, 1.0});
}

void DeviceClock::Step(double seconds) {
  const Units position = mCourse.mStart + ToUnits(seconds);
  Publish({position, position, 0.0, 0.0});
}

void DeviceClock::Steer(double target, double tolerance, double now) {
  if (target <= 0.0) return;
  const Units position = mCourse.PositionAt(now);
  const double gap = target - ToSeconds(position - mOrigin);
  // With a tolerance of 0.01 s, a gap of 0.01 s gives a pace of 1.1, while one of 0.2 s is held to
  // 1.5.
  const double pace = std::clamp(1.0 + gap / (kSettlingTolerances * tolerance), kMinPace, kMaxPace);
  // If the target lies too far behind, the course ends at the present position: the clock waits
  // instead of going back.
  Publish({position, std::max(position, mOrigin + ToUnits(target + tolerance)), now, pace});
}

void DeviceClock::Publish(const Course& course) {
  mCourse = course;
  const std::uint64_t version = mVersion.load(std::memory_order_relaxed) + 1;
  Slot& slot = mSlots[version % mSlots.size()];
  // Release order matters for the fields too: a reader that sees one overwritten also sees a newer
  // mVersion, so LoadCourse tries again.
  slot.mStart.store(course.mStart, std::memory_order_release);
  slot.mEnd.store(course.mEnd, std::memory_order_release);
  slot.mStartTime.store(course.mStartTime, std::memory_order_release);
  slot.mPace.store(course.mPace, std::memory_order_release);
  mVersion.store(version, std::memory_order_release);
}

DeviceClock::Course DeviceClock::LoadCourse() const {
  for (;;) {
    const std::uint64_t version = mVersion;
    const Slot& slot = mSlots[version % mSlots.size()];
    const Course course{slot.mStart, slot.mEnd, slot.mStartTime, slot.mPace};
    if (mVersion == version) return course;
  }
}

}  // namespace orvaudiodevice
