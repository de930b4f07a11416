// What the tests of the audio device library have in common.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <orvaudiodevice/audio_device.h>
#include <orvcore/executor.h>

namespace orvaudiodevice {

using StreamPtr = boost::intrusive_ptr<AudioDeviceStream>;

struct StartedLibrary {
  StartedLibrary() {
    Initialize();
    LoadDefaultDevice();
  }
  StartedLibrary(const StartedLibrary&) = delete;
  StartedLibrary& operator=(const StartedLibrary&) = delete;
  ~StartedLibrary() { Shutdown(); }
};

inline void ServeMainThread() { orvcore::threads::AdaptCurrentEventLoopAsExecutor(true)->Flush(); }

// Serves the main thread meanwhile. The deadline is reached only by a test that fails.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (ServeMainThread(); !condition(); ServeMainThread()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline StreamPtr CreateStream(bool input, long channels, float sampleRate = 48000.0f) {
  return GetCurrentDevice()->CreateStream(input, ChannelMap::CreateDefaultChannelMap(channels),
                                          sampleRate);
}

// Logs each message with the class of the device that is current when it comes.
class MessageLog : public AudioDeviceMessageReceiver {
 public:
  MessageLog() : AudioDeviceMessageReceiver(true) {}

  using AudioDeviceMessageReceiver::HasChanged;

  std::vector<std::string> mLines;
  std::function<void()> mOnBegin = [] {};
  std::function<void()> mOnEnd = [] {};

 private:
  void OnAudioIOBeginMessage(bool active, MessageType type, long /*value*/,
                             orvcore::utility::UTF16String /*text*/) override {
    if (active) Log("begin ", type);
    mOnBegin();
  }

  void OnAudioIOEndMessage(bool active, MessageType type, long /*value*/,
                           orvcore::utility::UTF16String /*text*/) override {
    if (active) Log("end ", type);
    mOnEnd();
  }

  void Log(std::string line, MessageType type) {
    line += std::to_string(type) + ' ';
    const auto device = GetCurrentDevice();
    for (int shift = 24; device && shift >= 0; shift -= 8)
      line += static_cast<char>(device->GetDeviceClassID(0) >> shift);
    mLines.push_back(line);
  }
};

}  // namespace orvaudiodevice
