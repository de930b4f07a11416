#pragma once

#include <boost/noncopyable.hpp>

#include <orvaudiodevice/audio_device.h>

namespace orvplayer {

// Installs `callback` in the current device, if there is one, and returns the callback before.
inline orvaudiodevice::IOCallback InstallIOCallback(const orvaudiodevice::IOCallback& callback) {
  const auto device = orvaudiodevice::GetCurrentDevice();
  return device ? device->SetIOCallback(callback) : orvaudiodevice::IOCallback();
}

// Keeps the I/O callback from running for the length of a scope. The device plays silence
// meanwhile.
class CallbackPause : private boost::noncopyable {
 public:
  CallbackPause() : mCallback(InstallIOCallback({})) {}
  ~CallbackPause() { InstallIOCallback(mCallback); }

 private:
  const orvaudiodevice::IOCallback mCallback;
};

}  // namespace orvplayer
