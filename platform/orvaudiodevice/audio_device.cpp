/*
 * Carries out the host's requests to pick a device or set its block size or rate. Such a change
 * goes through Announce, which sends the begin messages, lets queued sound play out, runs the
 * change and sends the end messages with the aspects it touched. The single Device does the audio
 * work, while Library keeps the main thread's queue, the sound systems and the flag that refuses
 * overlapping changes. A lost device takes the same path from the main thread's queue and ends at
 * the null device. Initialize has to come before any change.
 */
#include <orvaudiodevice/audio_device.h>

#include <algorithm>
#include <utility>

#include <orvaudiodevice/device_driver.h>
#include <orvcore/executor.h>
#include <orvcore/immortal.h>

#include "device.h"
#include "messenger.h"
#include "portaudio/portaudio_system.h"

namespace orvaudiodevice {
namespace {

// Owned by the main thread. Never destroyed, because a process may exit while sound plays.
struct Library {
  boost::shared_ptr<orvcore::threads::AsyncExecutor> mMainThread;
  boost::shared_ptr<SoundSystem> mOwnSystem;
  boost::shared_ptr<SoundSystem> mStandInSystem;
  // True while Announce runs, handlers included; CheckReadyForChange then answers kErrorBusy.
  bool mChanging = false;
};

Library& GetLibrary() {
  static const orvcore::Immortal<Library> library;
  return *library;
}

bool IsInitialized() { return Device::Instance().IsEnabled(); }

// Null unless initialised.
boost::shared_ptr<SoundSystem> GetSoundSystem() {
  const Library& library = GetLibrary();
  return IsInitialized() && library.mStandInSystem ? library.mStandInSystem : library.mOwnSystem;
}

void HandleLoss();

void PostLoss() { GetLibrary().mMainThread->CallAsync(&HandleLoss, 0); }

class ChangeScope {
 public:
  // Remembers the earlier value because scopes can nest: SetSoundSystem may announce a change from
  // inside a handler, and the outer change must still refuse others afterwards.
  ChangeScope() : mWasChanging(std::exchange(GetLibrary().mChanging, true)) {}
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

  ~ChangeScope() {
    GetLibrary().mChanging = mWasChanging;
    // A handler that served the queue may have used up the first notice.
    if (Device::Instance().IsLost()) PostLoss();
  }

 private:
  const bool mWasChanging;
};

ErrorCode CheckReadyForChange() {
  if (!IsInitialized()) return kErrorNotInitialized;
  return GetLibrary().mChanging ? kErrorBusy : kErrorNone;
}

// `change` makes the change and returns the aspects that it has touched.
template <typename Change>
void Announce(MessageType type, long value, const char* text, const Change& change) {
  const ChangeScope scope;
  const Messenger messenger(type, value, text);
  // Comes before the begin messages, since a handler may stop the device while its last output is
  // still queued.
  Device::Instance().DeferStops();
  messenger.SendBegin();
  // The receivers write no more output. What they wrote is heard, and play may go on after it.
  Device::Instance().PlayOut();
  // A handler may have shut the library down.
  messenger.SendEnd(IsInitialized() ? change() : std::vector<MessageType>());
}

// Returns the aspects that have changed, `cause` among them.
std::vector<MessageType> LoadDriver(std::unique_ptr<DeviceDriver> driver, MessageType cause) {
  Device& device = Device::Instance();
  const DeviceProperties before = device.GetProperties();
  const float rateBefore = device.GetSampleRate();
  device.Load(std::move(driver));
  const DeviceProperties after = device.GetProperties();

  // A cause of kMessageDeviceChanged appears twice here, which is harmless because a receiver
  // keeps one bit for each aspect.
  std::vector<MessageType> aspects = {cause, kMessageDeviceChanged, kMessageLatencyChanged};
  if (after.mID.mClassID != before.mID.mClassID) aspects.push_back(kMessageDeviceClassChanged);
  if (after.mOutputs != before.mOutputs || after.mInputs != before.mInputs)
    aspects.push_back(kMessageChannelsChanged);
  if (after.mBlockSize != before.mBlockSize) aspects.push_back(kMessageBlockSizeChanged);
  if (after.mSampleRate != rateBefore) aspects.push_back(kMessageSampleRateChanged);
  return aspects;
}

void LoadNullDevice(MessageType cause, const char* text) {
  Announce(cause, 0, text, [cause] {
    std::vector<MessageType> aspects = LoadDriver(nullptr, cause);
    // Only now is no driver loaded, as ForgetDevices requires.
    GetSoundSystem()->ForgetDevices();
    return aspects;
  });
}

void HandleLoss() {
  // Does nothing during a change; the end of the outer ChangeScope posts the loss again. A notice
  // that arrives after the loss was dealt with finds IsLost false.
  if (CheckReadyForChange() == kErrorNone && Device::Instance().IsLost())
    LoadNullDevice(kMessageDeviceLost, "device lost");
}

// Lets the next attempt see a device that has been plugged in since.
ErrorCode ReportMissingDevice(SoundSystem& system) {
  // With a real device loaded the system must keep its list, so only the null device allows a
  // fresh look.
  if (Device::Instance().IsNull()) system.ForgetDevices();
  return kErrorNoDevice;
}

}  // namespace

void Initialize() {
  if (IsInitialized()) return;
  Library& library = GetLibrary();
  library.mMainThread = orvcore::threads::AdaptCurrentEventLoopAsExecutor(true);
  library.mOwnSystem = CreatePortAudioSystem();
  // Comes last because PostLoss uses mMainThread, which must exist before a loss can be reported.
  // Shutdown goes the other way round for the same reason.
  Device::Instance().Enable(&PostLoss);
}

void Shutdown() {
  Device::Instance().Disable();
  GetLibrary().mOwnSystem.reset();
  GetLibrary().mMainThread.reset();
}

void SetSoundSystem(const boost::shared_ptr<SoundSystem>& system) {
  if (!Device::Instance().IsNull()) LoadNullDevice(kMessageDeviceChanged, "sound system changed");
  // Set after the null device has taken over, so that the old system is still there while its
  // driver is destroyed and is the one told to forget its devices.
  GetLibrary().mStandInSystem = system;
}

long GetDeviceClassList(std::vector<unsigned long>& classIDs) {
  const auto system = GetSoundSystem();
  classIDs = system ? system->GetClasses() : std::vector<unsigned long>();
  return system ? kErrorNone : kErrorNotInitialized;
}

boost::intrusive_ptr<AudioDeviceClassAccessor> GetDeviceClass(const unsigned long& classID) {
  std::vector<unsigned long> classIDs;
  GetDeviceClassList(classIDs);
  if (std::ranges::count(classIDs, classID) == 0) return nullptr;
  return new AudioDeviceClassAccessor(classID);
}

std::vector<DeviceID> AudioDeviceClassAccessor::GetDeviceList() const {
  const auto system = GetSoundSystem();
  std::vector<DeviceID> devices = system ? system->GetDevices() : std::vector<DeviceID>();
  // Keeps the order, so the class's default device stays first.
  std::erase_if(devices, [this](const DeviceID& id) { return id.mClassID != mClassID; });
  return devices;
}

void AudioDeviceClassAccessor::SetFirstClassOption(bool enabled) {
  if (const auto system = GetSoundSystem())
    system->SetClassOption(mClassID, ClassOption::kFirst, enabled);
}

void AudioDeviceClassAccessor::SetSecondClassOption(bool enabled) {
  if (const auto system = GetSoundSystem())
    system->SetClassOption(mClassID, ClassOption::kSecond, enabled);
}

ErrorCode LoadDefaultDevice() {
  HandleLoss();
  if (const ErrorCode error = CheckReadyForChange()) return error;
  const auto system = GetSoundSystem();
  const std::vector<DeviceID> devices = system->GetDevices();
  return devices.empty() ? ReportMissingDevice(*system) : LoadDevice(devices.front());
}

ErrorCode LoadDevice(const DeviceID& id) {
  // Deals with a pending loss first. Otherwise asking again for the device just lost would match
  // the current ID below and return without loading anything.
  HandleLoss();
  if (const ErrorCode error = CheckReadyForChange()) return error;
  Device& device = Device::Instance();
  if (id == device.GetProperties().mID) return kErrorNone;

  const auto system = GetSoundSystem();
  // Loaded before anything is announced, so a missing device leaves the current one untouched and
  // sends no messages. If a handler shuts the library down, the driver is never handed over and is
  // destroyed here, before `system` lets go.
  std::unique_ptr<DeviceDriver> driver = system->Load(id, device);
  if (!driver) return ReportMissingDevice(*system);
  Announce(kMessageDeviceChanged, 0, "device changed",
           [&driver] { return LoadDriver(std::move(driver), kMessageDeviceChanged); });
  return kErrorNone;
}

ErrorCode SetIOBlockSize(long samples) {
  if (const ErrorCode error = CheckReadyForChange()) return error;
  if (samples < GetMinimalIOBlocksize() || samples > GetMaximalIOBlocksize())
    return kErrorOutOfRange;
  if (samples == Device::Instance().GetIOBlockSize()) return kErrorNone;

  Announce(kMessageBlockSizeChanged, samples, "block size changed", [samples] {
    Device::Instance().SetIOBlockSize(samples);
    return std::vector{kMessageBlockSizeChanged, kMessageLatencyChanged};
  });
  return kErrorNone;
}

ErrorCode SetSampleRate(float sampleRate) {
  if (const ErrorCode error = CheckReadyForChange()) return error;
  const DeviceProperties properties = Device::Instance().GetProperties();
  // Both limits are allowed. A NaN fails the comparisons and is refused as out of range.
  const bool supported =
      sampleRate >= properties.mMinSampleRate && sampleRate <= properties.mMaxSampleRate;
  if (!supported) return kErrorOutOfRange;
  if (sampleRate == properties.mSampleRate) return kErrorNone;

  // The message carries whole hertz: 44100.5 is announced as 44100, while the device gets the
  // exact rate.
  Announce(kMessageSampleRateChanged, static_cast<long>(sampleRate), "sample rate changed",
           [sampleRate] {
             Device::Instance().SetSampleRate(sampleRate);
             return std::vector{kMessageSampleRateChanged, kMessageLatencyChanged};
           });
  return kErrorNone;
}

boost::intrusive_ptr<AudioDeviceAccessor> GetCurrentDevice() {
  Device& device = Device::Instance();
  return device.IsEnabled() ? &device : nullptr;
}

bool IsNullAudioDevice(bool /*input*/) { return Device::Instance().IsNull(); }

ChannelMap GetDeviceChannelMap(bool input) {
  const DeviceProperties properties = Device::Instance().GetProperties();
  ChannelMap map;
  // The count before each addition is the new channel's own number, so two outputs map 0 to 0 and
  // 1 to 1.
  for (const auto label : input ? properties.mInputs : properties.mOutputs)
    map.AddChannel({label}, map.GetNumberOfChannels());
  return map;
}

void GetSupportedSampleRateRange(float& min, float& max) {
  const DeviceProperties properties = Device::Instance().GetProperties();
  min = properties.mMinSampleRate;
  max = properties.mMaxSampleRate;
}

}  // namespace orvaudiodevice
