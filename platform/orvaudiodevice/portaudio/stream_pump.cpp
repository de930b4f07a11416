#include "stream_pump.h"

#include <utility>

#include "poll_pace.h"
#include "quiet_terminal.h"

namespace orvaudiodevice {
namespace {

using std::chrono::milliseconds;

// Longer than a wireless speaker takes to wake up. Only the sleeps that were asked for count, so a
// suspended machine or a debugger does not lose the device.
constexpr milliseconds kLongestStall(8000);
// The clock may lead the sound by this much, and a player stops by the clock.
constexpr milliseconds kTail(25);

}  // namespace

StreamPump::StreamPump(OpenStream stream, std::unique_ptr<Transfer> transfer,
                       milliseconds pollInterval, milliseconds longestWait)
    : mStream(std::move(stream)),
      mTransfer(std::move(transfer)),
      mPollInterval(pollInterval),
      mLongestWait(longestWait),
      mThread(orvcore::threads::CreateAsyncThreadedExecutor("orvaudiodevice::IO", 1,
                                                            orvcore::threads::ThreadPriority::kHigh,
                                                            &SilenceAlsaOnThisThread, {})) {}

StreamPump::~StreamPump() {
  Stop();
  mThread->Stop();
}

void StreamPump::Start() {
  mRunWithTail = 0;
  mThread->CallAsync([this, run = ++mCurrentRun] { Run(run); }, 0);
  mWake.Signal();
}

void StreamPump::Stop() {
  ++mCurrentRun;
  mWake.Signal();
  mFence.Wait();
}

void StreamPump::StopAfterTail() {
  mRunWithTail = mCurrentRun.load();
  Stop();
}

void StreamPump::Run(std::uint64_t run) {
  if (run != mCurrentRun || mFailed) return;
  mTransfer->OnStart();
  const bool succeeded = Pa_StartStream(mStream.get()) == paNoError && PumpUntilStopped(run);
  if (succeeded) LetTailPlay(run);
  // Before the report, so that a sound system that is slow to answer holds up only this thread.
  Pa_AbortStream(mStream.get());
  if (succeeded) return;
  mFailed = true;
  mTransfer->OnFailure();
}

// A Start cuts this short. Closing the stream waits for it.
void StreamPump::LetTailPlay(std::uint64_t run) {
  const auto end = std::chrono::steady_clock::now() + kTail;
  while (mRunWithTail == run) {
    const auto left = std::chrono::ceil<milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return;
    mWake.WaitFor(left);
  }
}

bool StreamPump::PumpUntilStopped(std::uint64_t run) {
  PollPace pace(mPollInterval, mLongestWait);
  milliseconds stall(0);
  bool moved = false;
  while (stall < kLongestStall) {
    const long ready = mTransfer->Poll(mStream.get());
    if (ready < 0) return false;

    bool exchanged = false;
    {
      const CycleFence::Cycle cycle(mFence);
      if (run != mCurrentRun) return true;
      exchanged = mTransfer->Exchange(ready);
    }
    if (exchanged) {
      if (!mTransfer->Move(mStream.get())) return false;
      stall = milliseconds(0);
      moved = true;
    } else {
      const milliseconds wait = pace.NextWait(std::exchange(moved, false));
      mWake.WaitFor(wait);
      stall += wait;
    }
  }
  return false;
}

}  // namespace orvaudiodevice
