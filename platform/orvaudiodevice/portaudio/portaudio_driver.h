// A sound device reached through PortAudio. Output and input are separate streams, so that neither
// can disturb the other. PortAudio must be initialised for as long as the driver is in use.
#pragma once

#include <memory>

#include <portaudio.h>

#include <orvaudiodevice/device_driver.h>

#include "stream_pump.h"

namespace orvaudiodevice {

class PortAudioDriver final : public DeviceDriver {
 public:
  // `input` may be paNoDevice.
  PortAudioDriver(DeviceProperties properties, PaDeviceIndex output, PaDeviceIndex input,
                  DriverClient& client);

  DeviceProperties GetProperties() const override { return mProperties; }
  long GetLatency(bool input, const StreamFormat& format) const override;
  bool OpenOutput(const StreamFormat& format) override;
  void CloseOutput() override;
  bool Start() override;
  void Stop() override;
  void StopAfterTail() override;
  void PlayOut() override;
  void OpenInput(const StreamFormat& format) override;
  void CloseInput() override;

 private:
  // Set once.
  const DeviceProperties mProperties;
  const PaDeviceIndex mOutputDevice;
  const PaDeviceIndex mInputDevice;
  DriverClient& mClient;

  // Owned by the thread that controls the device.
  std::unique_ptr<StreamPump> mOutput;
  std::unique_ptr<StreamPump> mInput;
  StreamFormat mOutputFormat;
  long mOutputLatency = 0;
};

}  // namespace orvaudiodevice
