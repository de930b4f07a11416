// The machine's own sound devices. PortAudio's host APIs are the device classes.
#pragma once

#include <boost/shared_ptr.hpp>

#include <orvaudiodevice/device_driver.h>

namespace orvaudiodevice {

// PortAudio is left alone until the first question about devices.
boost::shared_ptr<SoundSystem> CreatePortAudioSystem();

}  // namespace orvaudiodevice
