// One open PortAudio stream and the thread that moves its samples. One control thread at a time
// makes the public calls.
//
// The thread is our own, and transfers only what fits without waiting. PortAudio's callback thread
// will not do: on ALSA, starting it hangs for good once the sound server has gone, and aborting it
// cancels the thread. This way neither Start nor Stop waits for the sound system, and a device that
// falls silent without an error is noticed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <portaudio.h>

#include <boost/shared_ptr.hpp>

#include <orvcore/executor.h>
#include <orvcore/wake_event.h>

#include "../cycle_fence.h"

namespace orvaudiodevice {

struct StreamCloser {
  void operator()(PaStream* stream) const { Pa_CloseStream(stream); }
};
using OpenStream = std::unique_ptr<PaStream, StreamCloser>;

class StreamPump {
 public:
  // The work of one direction, done on the pump's thread.
  class Transfer {
   public:
    virtual ~Transfer() = default;

    virtual void OnStart() {}
    // Returns the frames that can be moved without waiting, or a negative error.
    virtual long Poll(PaStream* stream) = 0;
    // The only call that may reach the library's blocks and clock. It must not wait. Returns true
    // when it has dealt with a block, false when too few frames are `ready`.
    virtual bool Exchange(long ready) = 0;
    // Follows an Exchange that returned true. Returns false when the stream has failed.
    virtual bool Move(PaStream* stream) = 0;
    virtual void OnFailure() {}
  };

  // Between looks for room it waits `pollInterval` while none comes, never beyond `longestWait`.
  StreamPump(OpenStream stream, std::unique_ptr<Transfer> transfer,
             std::chrono::milliseconds pollInterval, std::chrono::milliseconds longestWait);
  // Waits for the thread, and closes the stream.
  ~StreamPump();

  void Start();
  // No Exchange is under way, or comes, once it has returned.
  void Stop();
  // The same, but the thread lets what is queued play for a moment before it drops the rest.
  void StopAfterTail();
  bool HasFailed() const { return mFailed; }

 private:
  void Run(std::uint64_t run);
  bool PumpUntilStopped(std::uint64_t run);
  void LetTailPlay(std::uint64_t run);

  // Set once.
  const OpenStream mStream;
  const std::unique_ptr<Transfer> mTransfer;
  const std::chrono::milliseconds mPollInterval;
  const std::chrono::milliseconds mLongestWait;
  const boost::shared_ptr<orvcore::threads::AsyncExecutor> mThread;

  // Atomic. Each Start and Stop takes a new number, which ends the run that had the last.
  std::atomic<std::uint64_t> mCurrentRun{0};
  std::atomic<std::uint64_t> mRunWithTail{0};  // The run that StopAfterTail ended, until a Start.
  std::atomic<bool> mFailed{false};
  CycleFence mFence;
  orvcore::threads::WakeEvent mWake;
};

}  // namespace orvaudiodevice
