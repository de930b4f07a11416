#include <orvplayer/pipeline/recording/audio_file_interface.h>

namespace orvplayer {

AudioFileInterface::~AudioFileInterface() = default;

}  // namespace orvplayer
