// One direction of sound between a client and the device, as planar floats. The I/O callback
// writes to an output stream; one thread of the host reads from an input stream. No call waits or
// allocates. A stream that has left its device, or is used in the wrong direction, moves nothing.
#pragma once

#include <orvcore/export.h>
#include <orvcore/ref_counted_object.h>

namespace orvaudiodevice {

class ORVPLATFORM_API AudioDeviceStream : public orvcore::utility::RefCountedObject {
 public:
  // The channel count of the map that the stream was created with.
  virtual long GetNumberOfChannels() const = 0;

  // Samples of delay on top of the device's own. Streams pass their samples straight on.
  long GetLatency() const { return 0; }

  // The samples that the stream exchanges with the device at a time: one block.
  virtual long GetBufferSize() const = 0;

  // Appends to the block under way, so only the I/O callback may call it. Samples beyond the end
  // of the block are dropped, and whatever is left unwritten is silence.
  virtual void Write(float** buffers, long channels, long samples) = 0;

  // Takes up to `samples` of the oldest input and returns how many that was. Input flows from
  // AudioDeviceAccessor::PrepareInput on, and the stream keeps the last two seconds of it.
  virtual long Read(float** buffers, long channels, long samples) = 0;
  virtual long GetNumberOfAvailableSamples() const = 0;
};

}  // namespace orvaudiodevice
