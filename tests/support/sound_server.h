// A private PulseAudio server with one silent sink, for tests that play through the real device.
// Linux only. For one thread, which must outlive it.
//
// While it exists, the environment of this process, and so of its children (Wine included), makes
// it the default device for output and, through the sink's monitor, for input. Create it before
// the library starts and before any other thread reads the environment. Every failure throws.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvtest {

class SoundServer {
 public:
  // One vector for each channel.
  using Recording = std::vector<std::vector<float>>;

  // Float samples of this rate and channel count arrive bit for bit. Six channels are in the order
  // left, right, centre, low frequency, left and right surround.
  explicit SoundServer(int sampleRate = 48000, int channels = 2);
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer();

  // Begins a new recording of what the sink plays, and returns once samples are arriving.
  void StartRecording();
  // Everything so far, silence included. The recording goes on.
  Recording GetRecording() const;

  // Ends the server without warning, as a crash would.
  void Kill();
  // Starts it anew at the same address.
  void Restart();
  // Leaves the server there, but answering nobody, until it is killed.
  void Freeze() const;

 private:
  void SetVariable(const std::string& name, const std::string& value);
  void CleanUp();
  std::string GetChannelMap() const;

  const int mSampleRate;
  const int mChannels;
  const std::filesystem::path mFolder;
  std::map<std::string, std::optional<std::string>> mSavedVariables;
  pid_t mServer = 0;
  pid_t mRecorder = 0;
};

}  // namespace orvtest
