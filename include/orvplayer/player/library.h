// Start-up and shut-down. Call both on the host's main thread: the one that calls Initialize
// becomes the thread on which signals arrive, whenever it serves MainThread::Flush.
#pragma once

#include <orvplayer/export.h>

namespace orvplayer {

// Opens the default audio device. On a machine without one, players run silently on the null
// device. The flags are the two options of every device class, whose meaning is the sound
// system's: a false flag switches that option off. The built-in sound system uses neither, so
// pass true. Later calls do nothing. The result is always true.
ORVPLAYER_API bool Initialize(bool firstClassOption, bool secondClassOption);

// Stops every player and closes the device. Initialize may be called again, for new players.
ORVPLAYER_API void Terminate();

}  // namespace orvplayer
