// Keeps the sound libraries' chatter off the terminal. On Windows they have none.
#pragma once

namespace orvaudiodevice {

// Discards the standard error output of the whole process for a scope, so keep that short. Nothing
// finer will do while devices are probed: PortAudio prints there directly, and has no switch.
class QuietTerminal {
 public:
  QuietTerminal();
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  ~QuietTerminal();

 private:
  [[maybe_unused]] int mSavedDescriptor = -1;
};

// Stops ALSA from printing a line for each underrun that the calling thread recovers from.
void SilenceAlsaOnThisThread();

}  // namespace orvaudiodevice
