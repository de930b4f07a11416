/*
 * Carries out the clients' calls on whichever driver is loaded. Calls that change the output take
 * mMutex, alter the wanted state and leave it to UpdateOutput to publish the properties, reopen an
 * output whose format no longer fits and start the driver if it should run. The I/O thread comes
 * in through RenderBlock without the lock and borrows the callback and the output stream through
 * atomic pointers; whoever swaps one waits on mFence before letting go of the old. The mutex is
 * not recursive, so helpers that expect it to be held must not lock it.
 */
#include "device.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <orvcore/high_precision_time.h>
#include <orvcore/immortal.h>

namespace orvaudiodevice {
namespace {

// Far below one sample, however often it is added up.
constexpr double kLeastClockStepSeconds = 1e-12;
constexpr long kChannelsWithoutStream = 2;

double Now() {
  using orvcore::utility::HighPrecisionTime;
  return static_cast<double>(HighPrecisionTime::ConvertToNanos(HighPrecisionTime::GetTickCount())) /
         1e9;
}

// Whether buffers can be sized by it. It is for the driver to say which rates it can play.
bool IsPlausibleRate(float sampleRate) { return sampleRate >= 1.0f && sampleRate <= 1e7f; }

DeviceProperties GetNullProperties() {
  DeviceProperties properties;
  properties.mID.mName = "No audio device";
  return properties;
}

}  // namespace

Device& Device::Instance() {
  static const orvcore::Immortal<Device> device;
  return *device;
}

Device::Device() : mProperties(GetNullProperties()) {
  mNoDelete = true;
  PublishProperties();
}

// Load comes first and takes the lock itself. It closes the old driver, whose threads could
// otherwise read mOnLoss while it is being assigned.
void Device::Enable(const boost::function<void()>& onLoss) {
  Load(nullptr);
  const std::scoped_lock lock(mMutex);
  mOnLoss = onLoss;
  mEnabled = true;
}

void Device::Disable() {
  // The flag falls first, so that a later SetIOCallback installs nothing.
  mEnabled = false;
  Load(nullptr);
  SetIOCallback({});
}

// mStarted survives a change from one driver to another, so for a started client UpdateOutput
// starts the new driver without another Start.
void Device::Load(std::unique_ptr<DeviceDriver> driver) {
  const std::scoped_lock lock(mMutex);
  CloseDriver();
  mActiveDriver = driver.get();
  mDriver = std::move(driver);
  mLost = false;
  mProperties = mDriver ? mDriver->GetProperties() : GetNullProperties();
  if (mDriver) {
    mClock.Hold(Now());
  } else {
    // Clients do not stop the null device, so it must not hand on a start.
    mStarted = false;
    mClock.FollowRealTime(Now());
  }
  UpdateOutput();
}

void Device::CloseDriver() {
  CloseOutput();
  SetOutputStream(nullptr);
  SetInputStream(nullptr);
  // Cleared last, as SetInputStream keeps it on a started device. The next driver's input then
  // stays closed until PrepareInput.
  mInputWanted = false;
}

void Device::SetIOBlockSize(long samples) {
  const std::scoped_lock lock(mMutex);
  // First, so that no callback sees a size that its block does not have.
  CloseOutput();
  mProperties.mBlockSize = samples;
  UpdateOutput();
}

void Device::SetSampleRate(float sampleRate) {
  const std::scoped_lock lock(mMutex);
  mProperties.mSampleRate = sampleRate;
  UpdateOutput();
}

DeviceProperties Device::GetProperties() const {
  const std::scoped_lock lock(mMutex);
  return mProperties;
}

std::string Device::GetName() const { return GetProperties().mID.mName; }

long Device::GetNumberOfChannels(bool input) const {
  const std::scoped_lock lock(mMutex);
  return static_cast<long>((input ? mProperties.mInputs : mProperties.mOutputs).size());
}

std::vector<std::int32_t> Device::GetOutputChannelList() const {
  std::vector<std::int32_t> channels(GetNumberOfChannels(false));
  std::iota(channels.begin(), channels.end(), 0);
  return channels;
}

long Device::GetIOBlockSizeForSampleRate(float sampleRate) const {
  if (mFollowsStreamRate || !IsPlausibleRate(sampleRate)) return mBlockSize;
  // A block keeps its duration: 512 samples on a 48000 Hz device become 470 (from 470.4) at 44100
  // Hz. The minimum of 1 keeps a very low rate from giving an empty block.
  return std::max(std::lround(static_cast<double>(mBlockSize) * sampleRate / mSampleRate), 1L);
}

double Device::GetClockTime(unsigned long long& stamp) const {
  // Looked at before Read, which replaces a stamp of 0. The padding does not go into the stamp, so
  // later readings are not shifted by it.
  const bool padded = stamp != 0 && mClockAlwaysMoves;
  return mClock.Read(stamp, Now()) + (padded ? kLeastClockStepSeconds : 0.0);
}

IOCallback Device::SetIOCallback(const IOCallback& callback) {
  // Declared before the lock, because a callback's destructor may come back here.
  auto other = callback && mEnabled ? std::make_unique<const IOCallback>(callback) : nullptr;
  const std::scoped_lock lock(mMutex);
  mCallback.swap(other);
  mActiveCallback = mCallback.get();
  // Past this point no cycle holds the old callback, so it can be deleted. Called from inside the
  // callback, this would wait for its own cycle and never return.
  mFence.Wait();
  return other ? *other : IOCallback();
}

IOCallback Device::GetIOCallback() const {
  const std::scoped_lock lock(mMutex);
  return mCallback ? *mCallback : IOCallback();
}

boost::intrusive_ptr<AudioDeviceStream> Device::CreateStream(bool input, const ChannelMap& map,
                                                             float sampleRate) {
  const std::scoped_lock lock(mMutex);
  // The caller still gets a stream, but one without device channels that is not kept here.
  if (!mDriver || !IsPlausibleRate(sampleRate)) return new RoutedStream(map, 0, sampleRate);
  if (input) {
    SetInputStream(new InputStream(map, static_cast<long>(mProperties.mInputs.size()), sampleRate));
    PublishProperties();
    // On a started device whose input was open, a replacement stream carries on without another
    // PrepareInput.
    if (mInputWanted) OpenInput();
    return mInput;
  }
  const boost::intrusive_ptr<OutputStream> stream(
      new OutputStream(map, static_cast<long>(mProperties.mOutputs.size()), sampleRate));
  // With an equal format the driver runs on and only the stream is swapped. Otherwise the driver
  // stops before the new stream is published, or RenderBlock would hand it blocks of the old size.
  if (GetFormatFor(stream.get()) != mOutputFormat) CloseOutput();
  SetOutputStream(stream);
  UpdateOutput();
  return stream;
}

// The output stays open, and plays silence if it is started: the next stream is likely to fit it.
void Device::RemoveStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) {
  const std::scoped_lock lock(mMutex);
  if (!stream) return;
  if (stream == mOutput) SetOutputStream(nullptr);
  if (stream == mInput) SetInputStream(nullptr);
}

void Device::ResetStream(const boost::intrusive_ptr<AudioDeviceStream>& stream) {
  // Only SetInputStream writes mActiveInput, so a match proves the type for the cast.
  if (stream && stream.get() == mActiveInput) static_cast<InputStream&>(*stream).Reset();
}

void Device::Start() {
  const std::scoped_lock lock(mMutex);
  if (!mDriver || mStarted) return;
  mStarted = true;
  mInputPredatesStart = true;
  UpdateOutput();
}

void Device::StopCallbacks(Tail tail) {
  const std::scoped_lock lock(mMutex);
  mStarted = false;
  // An input that is still open stays wanted after a restart; a want without an open input ends
  // here.
  mInputWanted = mInputOpen;
  if (!mProperties.mAlwaysRunning && !mDefersStops) StopDriver(tail);
}

void Device::FlushBuffers() {
  if (DeviceDriver* const driver = mActiveDriver) driver->Flush();
}

void Device::DeferStops() {
  const std::scoped_lock lock(mMutex);
  mDefersStops = true;
}

// The driver is the main thread's, so it stays while it plays out without the lock.
void Device::PlayOut() {
  DeviceDriver* driver = nullptr;
  {
    const std::scoped_lock lock(mMutex);
    mDefersStops = false;
    if (mDriverRunning) driver = mDriver.get();
  }
  if (!driver) return;
  driver->PlayOut();
  const std::scoped_lock lock(mMutex);
  // The client may have called Start during the unlocked wait, so mStarted is checked only now.
  if (!mStarted && !mProperties.mAlwaysRunning) StopDriver(Tail::kDrop);
}

void Device::PrepareInput() {
  const std::scoped_lock lock(mMutex);
  if (!mInput) return;
  if (std::exchange(mInputPredatesStart, false)) mInput->Reset();
  OpenInput();
}

void Device::RenderBlock(float* const* channels) ORV_NONBLOCKING {
  // Must precede the loads of the two pointers. A Wait that finds no cycle under way can then rely
  // on the next one to load the new values.
  const CycleFence::Cycle cycle(mFence);
  const IOCallback* const callback = mActiveCallback;
  OutputStream* const output = mActiveOutput;
  const long samples = mOutputFormat.mBlockSize;

  if (output) output->BeginBlock(channels, samples);
  if (callback) (*callback)(mSampleTime, mClassID == kDeviceClassMME, output != nullptr);
  if (output) {
    output->EndBlock();
  } else {
    for (long i = 0; i < mOutputFormat.mChannels; ++i) std::fill_n(channels[i], samples, 0.0f);
  }
  mSampleTime += samples;
}

void Device::StepClock(double seconds) ORV_NONBLOCKING { mClock.Step(seconds); }

void Device::SteerClock(double secondsSinceStart, double toleranceSeconds) ORV_NONBLOCKING {
  mClock.Steer(secondsSinceStart, toleranceSeconds, Now());
}

void Device::DeliverInput(const float* samples, long frames) ORV_NONBLOCKING {
  // Valid only while the input is open: SetInputStream closes it before replacing mInput.
  mInput->Deliver(samples, frames);
}

void Device::ReportLoss() {
  // OpenOutput and StartDriver come here with mMutex held, so mOnLoss must not call anything that
  // locks it.
  if (!mLost.exchange(true)) mOnLoss();
}

void Device::PublishProperties() {
  const bool streamSetsRate = mOutput && mProperties.mFollowsStreamRate;
  mClassID = mProperties.mID.mClassID;
  mAlwaysRunning = mProperties.mAlwaysRunning;
  mFollowsStreamRate = mProperties.mFollowsStreamRate;
  mSampleRate = streamSetsRate ? mOutput->GetSampleRate() : mProperties.mSampleRate;
  mBlockSize = mProperties.mBlockSize;

  // Not before the stores above, since GetFormatFor reads those atomics back.
  const StreamFormat format = GetFormatFor(mOutput.get());
  mOutputLatency = mDriver ? mDriver->GetLatency(false, format) : 0;
  mInputLatency = mDriver ? mDriver->GetLatency(true, format) : 0;
  if (mOutput) mOutput->SetBufferSize(format.mBlockSize);
  if (mInput) mInput->SetBufferSize(mProperties.mBlockSize);
}

StreamFormat Device::GetFormatFor(const RoutedStream* stream) const {
  if (!stream) {
    const auto outputs = static_cast<long>(mProperties.mOutputs.size());
    return {std::min(outputs, kChannelsWithoutStream), mBlockSize, mProperties.mSampleRate};
  }
  const float rate = stream->GetSampleRate();
  return {stream->GetDeviceChannelsInUse(), GetIOBlockSizeForSampleRate(rate), rate};
}

void Device::SetOutputStream(const boost::intrusive_ptr<OutputStream>& stream) {
  mActiveOutput = stream.get();
  // The assignment below may destroy the old stream, which a cycle could still be using.
  mFence.Wait();
  mOutput = stream;
}

// Brings the driver in line with the stream, the host's choices and mStarted.
void Device::UpdateOutput() {
  PublishProperties();
  if (!mDriver) return;
  const bool shouldRun = mStarted || mProperties.mAlwaysRunning;
  if (GetFormatFor(mOutput.get()) != mOutputFormat) CloseOutput();
  if (!mOutputOpen && (mOutput || shouldRun)) OpenOutput();
  if (mOutputOpen && shouldRun) StartDriver();
}

void Device::OpenOutput() {
  mOutputFormat = GetFormatFor(mOutput.get());
  mOutputOpen = mDriver->OpenOutput(mOutputFormat);
  // The latencies are asked for again now that the output is open. After a failure mOutputOpen
  // stays false, so the next UpdateOutput tries again.
  if (mOutputOpen)
    PublishProperties();
  else
    ReportLoss();
}

// Each step acts only if its flag is set, so this can be called without a driver.
void Device::CloseOutput() {
  StopDriver(Tail::kDrop);
  if (std::exchange(mOutputOpen, false)) mDriver->CloseOutput();
}

void Device::StartDriver() {
  if (mDriverRunning) return;
  mDriverRunning = mDriver->Start();
  mClockAlwaysMoves = mDriverRunning && mProperties.mClockAlwaysMoves;
  if (!mDriverRunning) ReportLoss();
}

void Device::StopDriver(Tail tail) {
  if (!std::exchange(mDriverRunning, false)) return;
  tail == Tail::kPlay ? mDriver->StopAfterTail() : mDriver->Stop();
  // After the driver's stop, because the I/O thread moves the clock while it runs. Hold also sets
  // the origin from which the next run's SteerClock counts.
  mClock.Hold(Now());
  mClockAlwaysMoves = false;
}

void Device::SetInputStream(const boost::intrusive_ptr<InputStream>& stream) {
  CloseInput();
  mInputWanted = mInputWanted && mStarted;
  mInput = stream;
  mActiveInput = stream.get();
}

void Device::OpenInput() {
  if (mInput->GetDeviceChannelsInUse() == 0) return;
  // Before the driver's OpenInput, after which DeliverInput may be called.
  mInput->Allocate();
  mInputWanted = true;
  mInputOpen = true;
  mDriver->OpenInput(GetFormatFor(mInput.get()));
}

void Device::CloseInput() {
  if (std::exchange(mInputOpen, false)) mDriver->CloseInput();
}

}  // namespace orvaudiodevice
