// Where a recording goes; the host implements it. An AudioInputSource calls it from the thread that
// hands it input (PutAudioData), the host's recording queue or the thread that starts, flushes or
// stops the source, but never from two at once.
#pragma once

#include <vector>

#include <orvcore/ref_counted_object.h>
#include <orvcore/utf16_string.h>
#include <orvmediatypes/audio_format.h>
#include <orvplayer/export.h>

namespace orvplayer {

class ORVPLAYER_API AudioFileInterface : public orvcore::utility::RefCountedObject {
 public:
  ~AudioFileInterface() override;

  // A file with a path is never asked to Begin, and is flushed and announced at the end of every
  // take, an empty one too.
  virtual orvcore::utility::UTF16String GetFilePath() = 0;
  // A new take follows in a file that already has samples. Called as a take starts (a punch-in, or
  // the pre-roll of a Record from a stop) only when GetSampleCount() is above 0 then, after the
  // writes of the take before: a new file for each take is never asked. Plain play and the player's
  // unseen restarts do not call it.
  virtual void Begin() = 0;
  // Stores `count` samples of each channel at position `start`. A take's writes start at 0 and
  // follow on from one another. The arrays are valid during the call only.
  virtual void WriteAudioData(long long start, long long count, std::vector<float*>& channels) = 0;
  virtual void SetAudioFormat(const orvmediatypes::AudioFormat& format) = 0;
  virtual long long GetSampleCount() = 0;
  // Every sample accepted before the flush was asked for has been written.
  virtual void Flush() = 0;
};

}  // namespace orvplayer
