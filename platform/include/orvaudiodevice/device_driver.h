// The seam between the audio device library and whatever makes the sound: the system's devices,
// or a stand-in that a test installs. A host has no need of it.
#pragma once

#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <orvaudiodevice/types.h>
#include <orvcore/export.h>
#include <orvmediatypes/audio_format.h>

namespace orvaudiodevice {

inline constexpr long kDefaultIOBlockSize = 512;

struct DeviceProperties {
  DeviceID mID;
  // The label of each channel; kNone where the position means nothing.
  std::vector<orvmediatypes::AudioChannelLabel> mOutputs;
  std::vector<orvmediatypes::AudioChannelLabel> mInputs;
  long mBlockSize = kDefaultIOBlockSize;
  float mSampleRate = 44100.0f;
  // The rates that a stream may have.
  float mMinSampleRate = 8000.0f;
  float mMaxSampleRate = 384000.0f;
  // False when the device keeps its own rate and converts the stream's.
  bool mFollowsStreamRate = true;
  bool mAlwaysRunning = false;
  // Whether the clock of the running device reports a tiny step in place of none.
  bool mClockAlwaysMoves = true;
};

struct StreamFormat {
  long mChannels = 0;
  long mBlockSize = 0;  // at mSampleRate
  float mSampleRate = 0.0f;

  bool operator==(const StreamFormat&) const = default;
};

// The library's side. Only ReportLoss may wait or allocate.
class DriverClient {
 public:
  // For the I/O thread. Runs the I/O callback, and fills one block of the open format.
  virtual void RenderBlock(float* const* channels) = 0;

  // For the I/O thread, which calls one of the two. StepClock moves the clock at once. SteerClock
  // keeps it gliding, and bends its pace towards a position that is counted from Start and may be
  // off by `toleranceSeconds`.
  virtual void StepClock(double seconds) = 0;
  virtual void SteerClock(double secondsSinceStart, double toleranceSeconds) = 0;

  // For one thread at a time, while the input is open. The samples are interleaved.
  virtual void DeliverInput(const float* samples, long frames) = 0;

  // For any thread. The null device takes over once the main thread serves its queue.
  virtual void ReportLoss() = 0;

 protected:
  ~DriverClient() = default;
};

// One loaded device. The library makes one call at a time, Flush aside. It opens the output only
// while stopped, and stops and closes everything before it destroys the driver.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;

  virtual DeviceProperties GetProperties() const = 0;
  // In samples at the device's rate. `format` is the output's, whether or not that is open yet.
  virtual long GetLatency(bool input, const StreamFormat& format) const = 0;

  virtual bool OpenOutput(const StreamFormat& format) = 0;
  virtual void CloseOutput() = 0;
  virtual bool Start() = 0;
  // No block is under way once it has returned.
  virtual void Stop() = 0;
  // The same, but the output that is queued plays on for as long as the clock can be early.
  virtual void StopAfterTail() = 0;
  // May come from inside RenderBlock, and must not wait.
  virtual void Flush() {}
  // For a running device. Returns once the output that is queued now has been heard, so that a
  // change that closes the output loses none of it. A driver whose queue is heard at once returns.
  virtual void PlayOut() {}

  // Also called on an open input, with the same channels and rate, so that a failed one recovers.
  virtual void OpenInput(const StreamFormat& format) = 0;
  // No delivery is under way once it has returned.
  virtual void CloseInput() = 0;
};

enum class ClassOption { kFirst, kSecond };

// Where devices come from. Called on the main thread.
class SoundSystem {
 public:
  virtual ~SoundSystem() = default;

  virtual std::vector<unsigned long> GetClasses() = 0;
  // The default device comes first, and each class's own default before its other devices.
  virtual std::vector<DeviceID> GetDevices() = 0;
  // Null when the device is not there. It opens nothing yet.
  virtual std::unique_ptr<DeviceDriver> Load(const DeviceID& id, DriverClient& client) = 0;
  virtual void SetClassOption(unsigned long /*classID*/, ClassOption /*option*/, bool /*on*/) {}
  // No driver is loaded, and the devices may be different when they are next asked for.
  virtual void ForgetDevices() {}
};

// Takes devices from `system` from now on, across Shutdown too; null goes back to the system's
// own. A device that is loaded gives way to the null device. For the main thread.
ORVPLATFORM_API void SetSoundSystem(const boost::shared_ptr<SoundSystem>& system);

}  // namespace orvaudiodevice
