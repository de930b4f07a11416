// An audio device that does nothing until the test tells it to. While one exists the library sees
// no other kind, so the machine's own sound system stays untouched.
//
// Created before the library starts, it is the default device. Created later, it becomes the
// current device at once, with the messages of a device change; so a second one is a change from
// the first. Destroyed while current, it gives way to the null device. Create and destroy it on
// the main thread; every other call suits any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <orvaudiodevice/device_driver.h>

namespace orvtest {

struct ScriptedDeviceOptions {
  std::string mName = "Scripted device";
  unsigned long mClassID = orvaudiodevice::MakeDeviceClassID("test");
  float mSampleRate = 48000.0f;
  // Keeps mSampleRate whatever the stream's rate is. A block then has as many of the stream's
  // samples as last for mBlockSize of the device's.
  bool mFixedSampleRate = false;
  float mMinSampleRate = 8000.0f;
  float mMaxSampleRate = 384000.0f;
  long mBlockSize = 512;
  // In samples at the device's rate.
  long mOutputLatency = 0;
  long mInputLatency = 0;
  // Labelled mono, or left, right, centre, low frequency, left and right surround.
  long mOutputChannels = 2;
  long mInputChannels = 2;
  bool mAlwaysRunning = false;
  // The clock catches up with the pulled blocks after every so many of them.
  long mBlocksPerClockStep = 1;
  // Between blocks the clock reports a tiny step, not 0, so a player does not run on its own
  // timing and the test alone drives time.
  bool mClockAlwaysMoves = true;
  // False leaves the library without a device to load: the quick way to the null device.
  bool mPluggedIn = true;
};

class ScriptedDevice {
 public:
  // What one Pull played. It converts to false when the device was not running. The samples are
  // valid until the next Pull.
  struct Block {
    explicit operator bool() const { return mSamples > 0; }
    // The samples of one device output; empty for an output that is not open.
    std::span<const float> operator[](long channel) const;

    const float* mData = nullptr;
    long mChannels = 0;
    long mSamples = 0;
  };

  // The calls that have reached the device. A Start that finds it started does not. A change of
  // format stops and starts a running device, and loading starts one that is always running.
  struct Counters {
    int mOutputOpens = 0;
    int mStarts = 0;
    int mStops = 0;
    int mTailsPlayed = 0;  // The stops that let the queued output play on.
    int mFlushes = 0;
    int mInputPreparations = 0;
    int mFirstOptionSwitchedOff = 0;
    int mSecondOptionSwitchedOff = 0;
  };

  explicit ScriptedDevice(const ScriptedDeviceOptions& options = {});
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;
  ~ScriptedDevice();

  // Runs one block on the calling thread, one thread at a time, and moves the clock by it.
  Block Pull();

  // Hands over input, one vector for each device channel; channels left out are silent. Returns
  // false, and drops it, while the input is not open.
  bool FeedInput(const std::vector<std::vector<float>>& channels);

  // The messages follow when the main thread serves its queue.
  void Unplug();
  // Lets the device be loaded again, and undoes Break.
  void PlugIn();
  // From now on opening and starting fail, without a word beforehand.
  void Break();

  orvaudiodevice::DeviceID GetID() const;
  bool IsRunning() const;
  bool IsInputOpen() const;
  // All zero while the output is closed.
  orvaudiodevice::StreamFormat GetOutputFormat() const;
  Counters GetCounters() const;

 private:
  struct State;
  class Driver;
  class System;

  std::shared_ptr<State> mState;
};

}  // namespace orvtest
