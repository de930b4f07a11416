#include "portaudio_driver.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "quiet_terminal.h"

namespace orvaudiodevice {
namespace {

// The headroom is the output that is still queued when a block is asked for. The full one rides out
// a stall of about 25 ms, and keeps the latency well under the 0.1 s beyond which a player restarts
// for every seek. The least one still covers a sound server that mixes 10 ms at a time.
constexpr double kFullHeadroomSeconds = 0.046;
constexpr double kLeastHeadroomSeconds = 0.018;
// PortAudio cuts the sound system's buffer into this many periods.
constexpr long kPeriods = 4;
// Input waits for its period, but not for the rest of the buffer, so that can be generous.
constexpr double kInputPeriodSeconds = 0.012;
constexpr double kMinClockToleranceSeconds = 0.025;

long ToFrames(double seconds, const StreamFormat& format) {
  return std::lround(seconds * format.mSampleRate);
}

double ToSeconds(long long frames, const StreamFormat& format) {
  return static_cast<double>(frames) / format.mSampleRate;
}

// A block below the default size shrinks the headroom in proportion, but not below the latency that
// PortAudio says the device can keep up with.
long GetHeadroom(PaDeviceIndex device, const StreamFormat& format) {
  const double share = static_cast<double>(format.mBlockSize) / kDefaultIOBlockSize;
  const double seconds = std::max({share * kFullHeadroomSeconds, kLeastHeadroomSeconds,
                                   Pa_GetDeviceInfo(device)->defaultLowOutputLatency});
  return ToFrames(std::min(seconds, kFullHeadroomSeconds), format);
}

// Room frees up a period at a time, so a long block, with its long periods, needs more headroom.
long GetOutputPeriod(PaDeviceIndex device, const StreamFormat& format) {
  return (format.mBlockSize + format.mBlockSize / 3 + GetHeadroom(device, format)) / kPeriods;
}

long GetInputPeriod(const StreamFormat& format) {
  return std::max(ToFrames(kInputPeriodSeconds, format), 1L);
}

// A block is asked for as soon as it fits, so it waits for the rest of the buffer. Behind that the
// sound system holds half a period on average.
long GetOutputLatency(long bufferFrames, long period, const StreamFormat& format) {
  return std::max(bufferFrames - format.mBlockSize, 0L) + period / 2;
}

// The wait between looks while no room comes. Half a period bounds how late a block is noticed once
// it fits; a sound server frees a period or more at a time, so waking more often finds nothing.
std::chrono::milliseconds GetPollInterval(long period, const StreamFormat& format) {
  return std::chrono::milliseconds(
      std::clamp(std::lround(ToSeconds(period, format) * 500), 2L, 10L));
}

// A longer wait than the sound system's buffer holds would let it run dry, or over.
std::chrono::milliseconds GetLongestWait(long period, const StreamFormat& format) {
  return std::chrono::milliseconds(std::lround(ToSeconds(kPeriods * period, format) * 1000));
}

// MME takes output a host buffer at a time, and holds a block back until it fills one. A buffer
// that is no whole number of blocks would keep part of the headroom from the device, which runs
// dry soon after a start. There a host buffer is one block, and the headroom takes more of them.
long GetHostBufferFrames(bool input, PaDeviceIndex device, const StreamFormat& format,
                         long period) {
  const bool isMME = Pa_GetHostApiInfo(Pa_GetDeviceInfo(device)->hostApi)->type == paMME;
  return !input && isMME ? format.mBlockSize : period;
}

OpenStream Open(bool input, PaDeviceIndex device, const StreamFormat& format, long period) {
  // To PortAudio the latency is the buffer less one period.
  const PaStreamParameters parameters{device, static_cast<int>(format.mChannels), paFloat32,
                                      ToSeconds((kPeriods - 1) * period, format), nullptr};
  const QuietTerminal quiet;
  PaStream* stream = nullptr;
  const PaError error = Pa_OpenStream(
      &stream, input ? &parameters : nullptr, input ? nullptr : &parameters, format.mSampleRate,
      GetHostBufferFrames(input, device, format, period), paDitherOff, nullptr, nullptr);
  return OpenStream(error == paNoError ? stream : nullptr);
}

class OutputTransfer final : public StreamPump::Transfer {
 public:
  OutputTransfer(DriverClient& client, const StreamFormat& format, long period)
      : mClient(client),
        mFormat(format),
        mClockTolerance(std::max(ToSeconds(period, format), kMinClockToleranceSeconds)),
        mPlanar(static_cast<std::size_t>(format.mChannels) * format.mBlockSize),
        mInterleaved(mPlanar.size()) {
    for (std::size_t offset = 0; offset < mPlanar.size(); offset += format.mBlockSize)
      mChannels.push_back(&mPlanar[offset]);
  }

  void OnStart() override { mWritten = 0; }

  long Poll(PaStream* stream) override { return Pa_GetStreamWriteAvailable(stream); }

  bool Exchange(long room) override {
    // Writing leaves this sum as it is. Only playing raises it.
    const long long position = mWritten + room - mFormat.mBlockSize;
    mClient.SteerClock(ToSeconds(position, mFormat), mClockTolerance);
    if (room < mFormat.mBlockSize) return false;
    mClient.RenderBlock(mChannels.data());
    return true;
  }

  bool Move(PaStream* stream) override {
    for (long channel = 0; channel < mFormat.mChannels; ++channel) {
      for (long frame = 0; frame < mFormat.mBlockSize; ++frame)
        mInterleaved[frame * mFormat.mChannels + channel] = mChannels[channel][frame];
    }
    mWritten += mFormat.mBlockSize;
    const PaError error = Pa_WriteStream(stream, mInterleaved.data(), mFormat.mBlockSize);
    return error == paNoError || error == paOutputUnderflowed;
  }

  void OnFailure() override { mClient.ReportLoss(); }

 private:
  DriverClient& mClient;
  const StreamFormat mFormat;
  const double mClockTolerance;
  std::vector<float> mPlanar;
  std::vector<float> mInterleaved;
  std::vector<float*> mChannels;
  long long mWritten = 0;
};

// Each cycle delivers what the one before has read.
class InputTransfer final : public StreamPump::Transfer {
 public:
  InputTransfer(DriverClient& client, long channels, long period)
      : mClient(client), mPeriod(period), mSamples(static_cast<std::size_t>(channels) * period) {}

  long Poll(PaStream* stream) override {
    const long waiting = Pa_GetStreamReadAvailable(stream);
    return waiting == paInputOverflowed ? 0 : waiting;
  }

  bool Exchange(long waiting) override {
    if (mFrames > 0) mClient.DeliverInput(mSamples.data(), mFrames);
    mFrames = std::min(waiting, mPeriod);
    return mFrames > 0;
  }

  bool Move(PaStream* stream) override {
    const PaError error = Pa_ReadStream(stream, mSamples.data(), mFrames);
    return error == paNoError || error == paInputOverflowed;
  }

 private:
  DriverClient& mClient;
  const long mPeriod;
  std::vector<float> mSamples;
  long mFrames = 0;
};

}  // namespace

PortAudioDriver::PortAudioDriver(DeviceProperties properties, PaDeviceIndex output,
                                 PaDeviceIndex input, DriverClient& client)
    : mProperties(std::move(properties)),
      mOutputDevice(output),
      mInputDevice(input),
      mClient(client) {}

long PortAudioDriver::GetLatency(bool input, const StreamFormat& format) const {
  if (input) return mInputDevice == paNoDevice ? 0 : GetInputPeriod(format);
  if (mOutput && format == mOutputFormat) return mOutputLatency;
  const long period = GetOutputPeriod(mOutputDevice, format);
  return GetOutputLatency(kPeriods * period, period, format);
}

bool PortAudioDriver::OpenOutput(const StreamFormat& format) {
  const long period = GetOutputPeriod(mOutputDevice, format);
  OpenStream stream = Open(false, mOutputDevice, format, period);
  if (!stream) return false;

  const long bufferFrames = ToFrames(Pa_GetStreamInfo(stream.get())->outputLatency, format) +
                            GetHostBufferFrames(false, mOutputDevice, format, period);
  mOutputFormat = format;
  mOutputLatency = GetOutputLatency(bufferFrames, period, format);
  mOutput = std::make_unique<StreamPump>(
      std::move(stream), std::make_unique<OutputTransfer>(mClient, format, period),
      GetPollInterval(period, format), GetLongestWait(period, format));
  return true;
}

void PortAudioDriver::CloseOutput() { mOutput.reset(); }

bool PortAudioDriver::Start() {
  mOutput->Start();
  return true;
}

void PortAudioDriver::Stop() { mOutput->Stop(); }

void PortAudioDriver::StopAfterTail() { mOutput->StopAfterTail(); }

// The last block in the buffer is heard a latency after it was written, and it may have been
// written up to a block later than the call.
void PortAudioDriver::PlayOut() {
  const double seconds = ToSeconds(mOutputLatency + mOutputFormat.mBlockSize, mOutputFormat);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void PortAudioDriver::OpenInput(const StreamFormat& format) {
  if (mInput && !mInput->HasFailed()) return;
  CloseInput();
  const long period = GetInputPeriod(format);
  OpenStream stream = Open(true, mInputDevice, format, period);
  if (!stream) return;

  mInput = std::make_unique<StreamPump>(
      std::move(stream), std::make_unique<InputTransfer>(mClient, format.mChannels, period),
      GetPollInterval(period, format), GetLongestWait(period, format));
  mInput->Start();
}

void PortAudioDriver::CloseInput() { mInput.reset(); }

}  // namespace orvaudiodevice
