// The one accessor of the process. It keeps what all devices have in common (the callback, the
// streams, the clock) and runs the driver that is loaded into it; with none it is the null device.
// It is never destroyed, which is what lets real-time threads use it while the driver changes.
//
// AudioDeviceAccessor and DriverClient say which threads make their calls. The rest are the main
// thread's, except that any thread may use the getters.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <orvaudiodevice/audio_device_accessor.h>
#include <orvaudiodevice/device_driver.h>
#include <orvcore/immortal.h>
#include <orvcore/realtime.h>

#include "cycle_fence.h"
#include "device_clock.h"
#include "device_streams.h"

namespace orvaudiodevice {

class Device final : public AudioDeviceAccessor, public DriverClient {
 public:
  static Device& Instance();

  // `onLoss` runs once for each driver that fails, on any thread and possibly under the lock.
  void Enable(const boost::function<void()>& onLoss);
  void Disable();
  bool IsEnabled() const { return mEnabled; }

  // Removes the streams and keeps the callback. A null driver makes this the null device.
  void Load(std::unique_ptr<DeviceDriver> driver);
  void SetIOBlockSize(long samples);
  void SetSampleRate(float sampleRate);
  bool IsNull() const { return mActiveDriver == nullptr; }
  bool IsLost() const { return mLost; }
  DeviceProperties GetProperties() const;

  // AudioDeviceAccessor
  std::string GetName() const override;
  long GetNumberOfChannels(bool input) const override;
  std::vector<std::int32_t> GetOutputChannelList() const override;
  unsigned long GetDeviceClassID(long /*index*/) const override { return mClassID; }
  bool IsAlwaysRunning() const override { return mAlwaysRunning; }
  float GetSampleRate() const override { return mSampleRate; }
  long GetIOBlockSize() const override { return mBlockSize; }
  long GetIOBlockSizeForSampleRate(float sampleRate) const override;
  long GetLatency(bool input) const override { return input ? mInputLatency : mOutputLatency; }
  double GetClockTime(unsigned long long& stamp) const override;
  IOCallback SetIOCallback(const IOCallback& callback) override;
  IOCallback GetIOCallback() const override;
  boost::intrusive_ptr<AudioDeviceStream> CreateStream(bool input, const ChannelMap& map,
                                                       float sampleRate) override;
  void RemoveStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) override;
  void ResetStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) override;
  void Start() override;
  void Stop() override { StopCallbacks(Tail::kDrop); }
  void StopAfterTail() override { StopCallbacks(Tail::kPlay); }
  void FlushBuffers() override;
  void PrepareInput() override;

  // For a change. From DeferStops to PlayOut a stop leaves the driver running, so that the output
  // that the I/O callback wrote before is heard: a client may go on after it. PlayOut waits until
  // it has been, and then carries out the stop.
  void DeferStops();
  void PlayOut();

  // DriverClient
  void RenderBlock(float* const* channels) ORV_NONBLOCKING override;
  void StepClock(double seconds) ORV_NONBLOCKING override;
  void SteerClock(double secondsSinceStart, double toleranceSeconds) ORV_NONBLOCKING override;
  void DeliverInput(const float* samples, long frames) ORV_NONBLOCKING override;
  void ReportLoss() override;

 private:
  friend class orvcore::Immortal<Device>;
  enum class Tail { kDrop, kPlay };

  Device();
  void StopCallbacks(Tail tail);

  // All of these need mMutex.
  void CloseDriver();
  void PublishProperties();
  StreamFormat GetFormatFor(const RoutedStream* stream) const;
  void SetOutputStream(const boost::intrusive_ptr<OutputStream>& stream);
  void UpdateOutput();
  void OpenOutput();
  void CloseOutput();
  void StartDriver();
  void StopDriver(Tail tail);
  void SetInputStream(const boost::intrusive_ptr<InputStream>& stream);
  void OpenInput();
  void CloseInput();

  // Under mMutex.
  mutable std::mutex mMutex;
  std::unique_ptr<DeviceDriver> mDriver;
  DeviceProperties mProperties;  // with the block size and rate that the host has chosen
  std::unique_ptr<const IOCallback> mCallback;
  boost::intrusive_ptr<OutputStream> mOutput;
  bool mStarted = false;  // what the client has asked for
  bool mDriverRunning = false;
  bool mOutputOpen = false;
  bool mInputOpen = false;
  bool mInputWanted = false;  // outlasts the stream on a started device
  bool mInputPredatesStart = false;
  bool mDefersStops = false;

  // Changed under mMutex, and only while the driver's threads that read them are at rest.
  boost::function<void()> mOnLoss;
  StreamFormat mOutputFormat;
  boost::intrusive_ptr<InputStream> mInput;

  // Owned by the I/O thread.
  unsigned long long mSampleTime = 0;

  // Atomic. The I/O thread borrows the first two for a cycle of mFence.
  std::atomic<const IOCallback*> mActiveCallback{nullptr};
  std::atomic<OutputStream*> mActiveOutput{nullptr};
  std::atomic<const AudioDeviceStream*> mActiveInput{nullptr};
  std::atomic<DeviceDriver*> mActiveDriver{nullptr};
  CycleFence mFence;
  DeviceClock mClock;
  std::atomic<bool> mEnabled{false};
  std::atomic<bool> mLost{false};
  std::atomic<bool> mClockAlwaysMoves{false};
  std::atomic<bool> mAlwaysRunning{false};
  std::atomic<bool> mFollowsStreamRate{true};
  std::atomic<unsigned long> mClassID{kDeviceClassNull};
  std::atomic<float> mSampleRate{0.0f};
  std::atomic<long> mBlockSize{0};
  std::atomic<long> mOutputLatency{0};
  std::atomic<long> mInputLatency{0};
};

}  // namespace orvaudiodevice
