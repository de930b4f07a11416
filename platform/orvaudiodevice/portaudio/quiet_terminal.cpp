/*
 * Points the process's standard error at /dev/null while a QuietTerminal lives, and separately
 * gives ALSA an error handler that prints nothing. On Windows both do nothing.
 */
#include "quiet_terminal.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#endif

namespace orvaudiodevice {

#if defined(_WIN32)

QuietTerminal::QuietTerminal() = default;
QuietTerminal::~QuietTerminal() = default;
void SilenceAlsaOnThisThread() {}

#else

QuietTerminal::QuietTerminal() : mSavedDescriptor(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)) {
  if (mSavedDescriptor < 0) return;
  const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Standard error is still untouched here, and the destructor just restores the same target and
  // closes the copy.
  if (sink < 0) return;
  // Text buffered earlier still belongs on the terminal.
  std::fflush(stderr);
  dup2(sink, STDERR_FILENO);
  close(sink);
}

QuietTerminal::~QuietTerminal() {
  if (mSavedDescriptor < 0) return;
  // Flushed before the switch back, or buffered text would reach the terminal after all.
  std::fflush(stderr);
  dup2(mSavedDescriptor, STDERR_FILENO);
  close(mSavedDescriptor);
}

void SilenceAlsaOnThisThread() {
  using Handler = void (*)(const char*, int, const char*, int, const char*, va_list);
  // Looked up, because ALSA is there only if PortAudio was built with it.
  const auto setHandler =
      reinterpret_cast<Handler (*)(Handler)>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_local"));
  if (setHandler) setHandler([](const char*, int, const char*, int, const char*, va_list) {});
}

#endif

}  // namespace orvaudiodevice
