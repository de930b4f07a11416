// The audio device library: one current device, which plays what an I/O callback writes and
// collects input for the host.
//
// The thread that calls Initialize is the main thread. It makes the calls below, except where one
// says otherwise, and gets the messages about every change. Before Initialize and after Shutdown
// the calls do nothing. While no device is loaded the null device is current: it has no channels,
// makes no callbacks, and its clock follows real time.
#pragma once

#include <vector>

#include <boost/intrusive_ptr.hpp>

#include <orvaudiodevice/audio_device_accessor.h>
#include <orvaudiodevice/audio_device_class_accessor.h>
#include <orvaudiodevice/audio_device_message_receiver.h>
#include <orvaudiodevice/audio_device_stream.h>
#include <orvaudiodevice/channel_map.h>
#include <orvaudiodevice/types.h>
#include <orvcore/export.h>

namespace orvaudiodevice {

// Makes the null device current. A second call does nothing.
ORVPLATFORM_API void Initialize();
// Closes the device and drops its callback and streams. It sends no message.
ORVPLATFORM_API void Shutdown();

// Replaces the content of `classIDs`, and returns an ErrorCode.
ORVPLATFORM_API long GetDeviceClassList(std::vector<unsigned long>& classIDs);
// Null when there is no such class.
ORVPLATFORM_API boost::intrusive_ptr<AudioDeviceClassAccessor> GetDeviceClass(
    const unsigned long& classID);

// A device starts out with its own block size and rate. After an error the current one stays.
ORVPLATFORM_API ErrorCode LoadDefaultDevice();
ORVPLATFORM_API ErrorCode LoadDevice(const DeviceID& id);

// A block below the default of 512 shortens the output latency, and leaves less room for a stall.
ORVPLATFORM_API ErrorCode SetIOBlockSize(long samples);
// Nothing is resampled here: a device that can follow its output stream's rate does so, and has
// this rate while there is no stream.
ORVPLATFORM_API ErrorCode SetSampleRate(float sampleRate);

// For any thread, the I/O callback included. Null outside Initialize and Shutdown.
ORVPLATFORM_API boost::intrusive_ptr<AudioDeviceAccessor> GetCurrentDevice();
// For any thread, the I/O callback included. One device serves both directions.
ORVPLATFORM_API bool IsNullAudioDevice(bool input);

// For any thread. Every channel of the current device, with its label.
ORVPLATFORM_API ChannelMap GetDeviceChannelMap(bool input);
// For any thread. The rates that a stream of the current device may have.
ORVPLATFORM_API void GetSupportedSampleRateRange(float& min, float& max);

// In samples, and the same for every device.
constexpr long GetMinimalIOBlocksize() noexcept { return 32; }
constexpr long GetMaximalIOBlocksize() noexcept { return 4096; }

}  // namespace orvaudiodevice
