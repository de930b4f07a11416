// The current audio device. There is one accessor for the life of the process, and it always
// stands for whichever device is current, so a reference may be kept or dropped on any thread.
// After Shutdown it behaves as a null device that keeps neither callback nor streams.
//
// Calls marked "real-time" never wait or allocate, and suit any thread and the I/O callback. The
// others take a lock and may wait for the block under way, so the callback must not make them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <orvaudiodevice/audio_device_stream.h>
#include <orvaudiodevice/channel_map.h>
#include <orvaudiodevice/types.h>
#include <orvcore/export.h>
#include <orvcore/ref_counted_object.h>

namespace orvaudiodevice {

class ORVPLATFORM_API AudioDeviceAccessor : public orvcore::utility::RefCountedObject {
 public:
  virtual std::string GetName() const = 0;  // UTF-8
  virtual long GetNumberOfChannels(bool input) const = 0;
  // The numbers of the device's outputs.
  virtual std::vector<std::int32_t> GetOutputChannelList() const = 0;

  // Real-time. A device has one class, whatever the index.
  virtual unsigned long GetDeviceClassID(long index) const = 0;
  // Real-time. Whether the device makes callbacks regardless of Start and Stop.
  virtual bool IsAlwaysRunning() const = 0;
  // Real-time. The rate of the output stream, on every device that can follow it.
  virtual float GetSampleRate() const = 0;
  // Real-time.
  virtual long GetIOBlockSize() const = 0;
  // Real-time. The samples that a stream of that rate must write in each callback.
  virtual long GetIOBlockSizeForSampleRate(float sampleRate) const = 0;
  // Real-time. In samples at the device's rate; an estimate until the output stream exists.
  virtual long GetLatency(bool input) const = 0;

  // Real-time. Returns the seconds that the device has played since `stamp`, never less than 0,
  // and moves `stamp` to now. A stamp of 0 only gets set. Take the output latency off this clock
  // to get what is audible, on every class. A running sound device never reports exactly 0, so
  // that standing still differs from having no clock.
  virtual double GetClockTime(unsigned long long& stamp) const = 0;

  // Returns the previous callback, which is not running and never runs again. Every block goes to
  // one of the two.
  virtual IOCallback SetIOCallback(const IOCallback& callback) = 0;
  virtual IOCallback GetIOCallback() const = 0;

  // The device has one stream in each direction, and a new one replaces the old. A started device
  // runs on. Channels that the map sends beyond the device's are ignored. Loading another device
  // removes both streams.
  virtual boost::intrusive_ptr<AudioDeviceStream> CreateStream(bool input, const ChannelMap& map,
                                                               float sampleRate) = 0;
  virtual void RemoveStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) = 0;
  // Real-time. Drops the input that waits in the stream. An output stream holds nothing.
  virtual void ResetStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) = 0;

  // Start and stop the callbacks. Stop drops the output that has not been played yet. A device
  // that cannot be opened or started is lost. A started device's successor starts as well.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Stops the callbacks as Stop does, but lets the output play on for a moment. It is for a client
  // that stops by the clock at the end of its sound, because the clock may be a little early.
  virtual void StopAfterTail() = 0;
  // Real-time, for the main thread or the I/O callback. Drops unplayed output on a device that can
  // do so without stopping.
  virtual void FlushBuffers() = 0;

  // Opens the input, which stays closed until then, and runs whether or not the device is started.
  // It closes when its stream is removed, and opens again for a stream that replaces it on a
  // started device. The first call after Start drops older input.
  virtual void PrepareInput() = 0;
  bool CanResetInputStream() const { return true; }
  bool MustFillInputStream() const { return false; }
};

}  // namespace orvaudiodevice
