// One of the system's sound interfaces and the devices that it offers. For the main thread.
#pragma once

#include <vector>

#include <orvaudiodevice/types.h>
#include <orvcore/export.h>
#include <orvcore/ref_counted_object.h>

namespace orvaudiodevice {

class ORVPLATFORM_API AudioDeviceClassAccessor : public orvcore::utility::RefCountedObject {
 public:
  explicit AudioDeviceClassAccessor(unsigned long classID) : mClassID(classID) {}

  // The devices that can play, for LoadDevice. The one that the class's sound system plays by
  // default comes first.
  std::vector<DeviceID> GetDeviceList() const;

  // Two switches whose meaning is the sound system's. The built-in one has no use for either.
  void SetFirstClassOption(bool enabled);
  void SetSecondClassOption(bool enabled);

 private:
  const unsigned long mClassID;
};

}  // namespace orvaudiodevice
