/*
 * Acts as an audio device whose clock moves only when the test pulls a block. ScriptedDevice, the
 * System that lists it and the Driver that the library loads share one State, which the test
 * changes from one side and the library from the other. Pull fits the buffer to the output format,
 * has the driver's client render into it and then advances the clock. The state's mutex is held
 * during calls to the client, so the client may call Flush from inside them, but not the driver
 * methods that lock.
 */
#include "scripted_device.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <orvaudiodevice/audio_device.h>

namespace orvtest {

using orvaudiodevice::DeviceID;
using orvaudiodevice::DriverClient;
using orvaudiodevice::StreamFormat;

namespace {

// What a new block holds, so that samples which nobody has written stand out.
constexpr float kUnwritten = -12345.0f;

std::vector<orvmediatypes::AudioChannelLabel> GetLabels(long channels) {
  using Label = orvmediatypes::AudioChannelLabel;
  if (channels == 1) return {Label::kMono};
  // Cut or padded to the count: 2 channels give left and right, 8 give these six and two without a
  // label.
  std::vector labels = {Label::kLeft,         Label::kRight,        Label::kCenter,
                        Label::kLowFrequency, Label::kLeftSurround, Label::kRightSurround};
  labels.resize(channels, Label::kNone);
  return labels;
}

}  // namespace

struct ScriptedDevice::State {
  explicit State(ScriptedDeviceOptions options)
      : mOptions(std::move(options)), mPluggedIn(mOptions.mPluggedIn) {}

  DeviceID GetID() const { return {mOptions.mClassID, mOptions.mName}; }
  bool Works() const { return mPluggedIn && !mBroken; }
  void FitBlock();
  void AdvanceClock();

  // Set once.
  const ScriptedDeviceOptions mOptions;

  // Under mMutex, which Pull holds for the whole block.
  std::mutex mMutex;
  DriverClient* mClient = nullptr;  // null unless loaded
  bool mPluggedIn;
  // A broken device is still listed and can be loaded, but opening and starting it fail until
  // PlugIn clears this.
  bool mBroken = false;
  bool mRunning = false;
  StreamFormat mOutputFormat;
  StreamFormat mInputFormat;
  Counters mCounters;
  long mBlocksSinceClockStep = 0;
  // Kept in seconds, not samples, so the sum holds when the sample rate changes between two clock
  // steps.
  double mUnreportedSeconds = 0.0;
  // One channel after another, with mChannels pointing at the start of each.
  std::vector<float> mSamples;
  std::vector<float*> mChannels;

  // Atomic, because the I/O callback may flush.
  std::atomic<int> mFlushes{0};
};

// Left to Pull, so that the last block outlasts a change of format.
void ScriptedDevice::State::FitBlock() {
  const auto size = static_cast<std::size_t>(mOutputFormat.mChannels) * mOutputFormat.mBlockSize;
  // The size alone is not enough: 2 channels of 512 and 4 of 256 both take 1024 samples but need
  // different pointers. When both match, the last block's samples stay in the buffer.
  if (mSamples.size() == size && std::ssize(mChannels) == mOutputFormat.mChannels) return;
  mSamples.assign(size, kUnwritten);
  mChannels.clear();
  for (std::size_t offset = 0; offset < size; offset += mOutputFormat.mBlockSize)
    mChannels.push_back(&mSamples[offset]);
}

void ScriptedDevice::State::AdvanceClock() {
  mUnreportedSeconds += static_cast<double>(mOutputFormat.mBlockSize) / mOutputFormat.mSampleRate;
  // With 4 blocks to a step, three blocks only add up and the fourth reports the time of all four.
  // Blocks of 512 at 48000 then give steps of 2048/48000 s.
  if (++mBlocksSinceClockStep < mOptions.mBlocksPerClockStep) return;
  mBlocksSinceClockStep = 0;
  mClient->StepClock(std::exchange(mUnreportedSeconds, 0.0));
}

class ScriptedDevice::Driver final : public orvaudiodevice::DeviceDriver {
 public:
  Driver(std::shared_ptr<State> state, DriverClient& client) : mState(std::move(state)) {
    Update([&](State& s) { s.mClient = &client; });
  }

  ~Driver() override {
    Update([](State& s) { s.mClient = nullptr; });
  }

  orvaudiodevice::DeviceProperties GetProperties() const override {
    const ScriptedDeviceOptions& options = mState->mOptions;
    return {.mID = mState->GetID(),
            .mOutputs = GetLabels(options.mOutputChannels),
            .mInputs = GetLabels(options.mInputChannels),
            .mBlockSize = options.mBlockSize,
            .mSampleRate = options.mSampleRate,
            .mMinSampleRate = options.mMinSampleRate,
            .mMaxSampleRate = options.mMaxSampleRate,
            .mFollowsStreamRate = !options.mFixedSampleRate,
            .mAlwaysRunning = options.mAlwaysRunning,
            .mClockAlwaysMoves = options.mClockAlwaysMoves};
  }

  long GetLatency(bool input, const StreamFormat& /*format*/) const override {
    return input ? mState->mOptions.mInputLatency : mState->mOptions.mOutputLatency;
  }

  bool OpenOutput(const StreamFormat& format) override {
    const std::scoped_lock lock(mState->mMutex);
    // Counts attempts, failed ones included. A failed open leaves the earlier format in place.
    ++mState->mCounters.mOutputOpens;
    if (mState->Works()) mState->mOutputFormat = format;
    return mState->Works();
  }

  void CloseOutput() override {
    Update([](State& s) { s.mOutputFormat = {}; });
  }

  bool Start() override {
    const std::scoped_lock lock(mState->mMutex);
    // Time that was gathered before a stop but not reported must not turn up in the first clock
    // step of the new run.
    mState->mUnreportedSeconds = 0.0;
    mState->mBlocksSinceClockStep = 0;
    ++mState->mCounters.mStarts;
    mState->mRunning = mState->Works();
    return mState->mRunning;
  }

  void Stop() override {
    Update([](State& s) {
      s.mRunning = false;
      ++s.mCounters.mStops;
    });
  }

  void StopAfterTail() override {
    // Stop takes and releases the mutex before Update takes it again, since it is not recursive. A
    // tail therefore counts as a stop too.
    Stop();
    Update([](State& s) { ++s.mCounters.mTailsPlayed; });
  }

  // Takes no lock, because Pull already holds the mutex when the I/O callback calls this.
  void Flush() override { ++mState->mFlushes; }

  void OpenInput(const StreamFormat& format) override {
    Update([&](State& s) {
      if (s.Works()) s.mInputFormat = format;
      ++s.mCounters.mInputPreparations;
    });
  }

  void CloseInput() override {
    Update([](State& s) { s.mInputFormat = {}; });
  }

 private:
  // The function runs under mMutex, so it must not call another method that locks.
  template <typename Function>
  void Update(const Function& function) {
    const std::scoped_lock lock(mState->mMutex);
    function(*mState);
  }

  const std::shared_ptr<State> mState;
};

// Installed for as long as there is a scripted device. The newest is the default.
class ScriptedDevice::System final : public orvaudiodevice::SoundSystem {
 public:
  static void Add(const std::shared_ptr<State>& device) {
    // Only a weak pointer is kept here, so the system's life is up to the library that it is
    // handed to. Once it has expired, the next device installs a new one.
    auto system = GetInstalled().lock();
    if (!system) {
      GetInstalled() = system = boost::make_shared<System>();
      orvaudiodevice::SetSoundSystem(system);
    }
    system->mDevices.insert(system->mDevices.begin(), device);
  }

  static void Remove(const std::shared_ptr<State>& device, bool isCurrent) {
    const auto system = GetInstalled().lock();
    // The device leaves the list before the system is set again, so the library can no longer find
    // it there. The local pointer keeps the system alive to the end, even after the last device
    // has gone.
    std::erase(system->mDevices, device);
    if (isCurrent) orvaudiodevice::SetSoundSystem(system);
    if (system->mDevices.empty()) orvaudiodevice::SetSoundSystem(nullptr);
  }

  // The library tells devices apart by their names.
  static ScriptedDeviceOptions WithUniqueName(ScriptedDeviceOptions options) {
    const auto system = GetInstalled().lock();
    // Looks at the growing name: with "A" and "A+" taken, a new "A" becomes "A++". This has to run
    // before Add, or the device would collide with itself.
    const auto hasName = [&](const auto& other) { return other->mOptions.mName == options.mName; };
    while (system && std::ranges::any_of(system->mDevices, hasName)) options.mName += '+';
    return options;
  }

  std::vector<unsigned long> GetClasses() override {
    std::vector<unsigned long> classIDs;
    // Unplugged devices count here, unlike in GetDevices, so a class stays listed while its
    // devices are out.
    for (const auto& device : mDevices) {
      if (std::ranges::count(classIDs, device->mOptions.mClassID) == 0)
        classIDs.push_back(device->mOptions.mClassID);
    }
    return classIDs;
  }

  std::vector<DeviceID> GetDevices() override {
    std::vector<DeviceID> ids;
    for (const auto& device : mDevices) {
      if (IsPluggedIn(*device)) ids.push_back(device->GetID());
    }
    return ids;
  }

  std::unique_ptr<orvaudiodevice::DeviceDriver> Load(const DeviceID& id,
                                                     DriverClient& client) override {
    for (const auto& device : mDevices) {
      if (device->GetID() == id && IsPluggedIn(*device))
        return std::make_unique<Driver>(device, client);
    }
    return nullptr;
  }

  void SetClassOption(unsigned long classID, orvaudiodevice::ClassOption option, bool on) override {
    for (const auto& device : mDevices) {
      // Only switching an option off is counted, on each device of the class, plugged in or not.
      if (on || device->mOptions.mClassID != classID) continue;
      const std::scoped_lock lock(device->mMutex);
      ++(option == orvaudiodevice::ClassOption::kFirst
             ? device->mCounters.mFirstOptionSwitchedOff
             : device->mCounters.mSecondOptionSwitchedOff);
    }
  }

 private:
  static boost::weak_ptr<System>& GetInstalled() {
    // Never destroyed, so it can still be used while other static objects are being torn down.
    static auto& installed = *new boost::weak_ptr<System>;
    return installed;
  }

  // Takes the lock itself, so it must not be called with the device's mutex held.
  static bool IsPluggedIn(State& device) {
    const std::scoped_lock lock(device.mMutex);
    return device.mPluggedIn;
  }

  std::vector<std::shared_ptr<State>> mDevices;
};

std::span<const float> ScriptedDevice::Block::operator[](long channel) const {
  if (channel < 0 || channel >= mChannels) return {};
  // Points into the device's own buffer: the next Pull overwrites the samples, and a change of
  // format can move them. With blocks of 512, channel 1 starts at sample 512.
  return {mData + channel * mSamples, static_cast<std::size_t>(mSamples)};
}

ScriptedDevice::ScriptedDevice(const ScriptedDeviceOptions& options)
    : mState(std::make_shared<State>(System::WithUniqueName(options))) {
  // Listed first, because Load searches the list for the ID.
  System::Add(mState);
  orvaudiodevice::LoadDevice(GetID());
}

ScriptedDevice::~ScriptedDevice() {
  // Asked before the device is removed. Comparing names is enough, as they are unique among the
  // listed devices.
  const auto current = orvaudiodevice::GetCurrentDevice();
  System::Remove(mState, current && current->GetName() == mState->mOptions.mName);
}

ScriptedDevice::Block ScriptedDevice::Pull() {
  State& state = *mState;
  // Held for the whole block, so a Stop from another thread waits until the block is done.
  const std::scoped_lock lock(state.mMutex);
  if (!state.mRunning) return {};
  state.FitBlock();
  state.mClient->RenderBlock(state.mChannels.data());
  state.AdvanceClock();
  return {state.mSamples.data(), state.mOutputFormat.mChannels, state.mOutputFormat.mBlockSize};
}

bool ScriptedDevice::FeedInput(const std::vector<std::vector<float>>& channels) {
  const std::scoped_lock lock(mState->mMutex);
  const auto stride = static_cast<std::size_t>(mState->mInputFormat.mChannels);
  if (stride == 0) return false;
  // The first channel sets the length, and a shorter one after it makes at() throw. Channels
  // beyond the open format are dropped and missing ones stay silent. Two channels {1, 2} and {3,
  // 4} are delivered as 1, 3, 2, 4.
  const std::size_t frames = channels.empty() ? 0 : channels.front().size();
  std::vector<float> samples(frames * stride);
  for (std::size_t channel = 0; channel < std::min(stride, channels.size()); ++channel) {
    for (std::size_t frame = 0; frame < frames; ++frame)
      samples[frame * stride + channel] = channels[channel].at(frame);
  }
  mState->mClient->DeliverInput(samples.data(), static_cast<long>(frames));
  return true;
}

void ScriptedDevice::Unplug() {
  const std::scoped_lock lock(mState->mMutex);
  mState->mPluggedIn = false;
  mState->mRunning = false;
  mState->mInputFormat = {};
  // Reported last, when the state already shows the loss. Without a loaded driver there is nobody
  // to tell.
  if (mState->mClient) mState->mClient->ReportLoss();
}

void ScriptedDevice::PlugIn() {
  const std::scoped_lock lock(mState->mMutex);
  // Does not set the device running again; that takes another Start.
  mState->mPluggedIn = true;
  mState->mBroken = false;
}

void ScriptedDevice::Break() {
  const std::scoped_lock lock(mState->mMutex);
  // A running device plays on: the break shows at the next attempt to open or start it.
  mState->mBroken = true;
}

DeviceID ScriptedDevice::GetID() const { return mState->GetID(); }

bool ScriptedDevice::IsRunning() const {
  const std::scoped_lock lock(mState->mMutex);
  return mState->mRunning;
}

bool ScriptedDevice::IsInputOpen() const {
  const std::scoped_lock lock(mState->mMutex);
  return mState->mInputFormat.mChannels > 0;
}

StreamFormat ScriptedDevice::GetOutputFormat() const {
  const std::scoped_lock lock(mState->mMutex);
  return mState->mOutputFormat;
}

ScriptedDevice::Counters ScriptedDevice::GetCounters() const {
  const std::scoped_lock lock(mState->mMutex);
  Counters counters = mState->mCounters;
  // Counted outside mCounters, so it is filled in on the copy.
  counters.mFlushes = mState->mFlushes;
  return counters;
}

}  // namespace orvtest
