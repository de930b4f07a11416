// The small values that every part of the audio device library speaks in.
#pragma once

#include <string>

#include <boost/function.hpp>

namespace orvaudiodevice {

enum ErrorCode {
  kErrorNone = 0,
  kErrorNotInitialized = -1,
  kErrorNoDevice = -2,
  kErrorOutOfRange = -3,
  // Asked from inside a message handler, while another change is under way.
  kErrorBusy = -4,
};

// A device class is one of the system's sound interfaces, named by a four-character code.
constexpr unsigned long MakeDeviceClassID(const char (&code)[5]) {
  unsigned long id = 0;
  for (int i = 0; i < 4; ++i) id = id << 8 | static_cast<unsigned char>(code[i]);
  return id;
}

inline constexpr unsigned long kDeviceClassMME = MakeDeviceClassID("mme ");
inline constexpr unsigned long kDeviceClassNull = MakeDeviceClassID("null");

struct DeviceID {
  unsigned long mClassID = kDeviceClassNull;
  std::string mName;  // UTF-8

  bool operator==(const DeviceID&) const = default;
};

// Runs once a block on the I/O thread, where it must neither wait nor allocate. `sampleTime`
// counts the samples of all earlier blocks. `wantsOutput` is false without an output stream.
using IOCallback =
    boost::function<void(unsigned long long sampleTime, bool isMME, bool wantsOutput)>;

}  // namespace orvaudiodevice
