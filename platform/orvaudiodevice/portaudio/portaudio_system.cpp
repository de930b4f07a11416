/*
 * Presents PortAudio's output devices as a SoundSystem, with host APIs as classes and a class and
 * name as the ID of a device. Every question goes through FindDevices, which initialises PortAudio
 * on demand, until ForgetDevices shuts it down and so makes the next question search again. Load
 * walks the same ordered list that GetDevices reports, and CreateDriver then probes the sample
 * rates, pairs the output with an input and labels the channels of both.
 */
#include "portaudio_system.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <portaudio.h>

#include <boost/make_shared.hpp>

#include "portaudio_driver.h"
#include "quiet_terminal.h"

namespace orvaudiodevice {
namespace {

using Label = orvmediatypes::AudioChannelLabel;

// Must stay in ascending order: ProbeSampleRates takes the first hit from the front as the lowest
// rate and the first from the back as the highest.
constexpr std::array kUsualSampleRates = {8000.0f,   11025.0f,  16000.0f, 22050.0f, 32000.0f,
                                          44100.0f,  48000.0f,  88200.0f, 96000.0f, 176400.0f,
                                          192000.0f, 352800.0f, 384000.0f};

unsigned long GetClassID(PaHostApiIndex hostApi) {
  const PaHostApiTypeId type = Pa_GetHostApiInfo(hostApi)->type;
  switch (type) {
    case paMME:
      return kDeviceClassMME;
    case paWASAPI:
      return MakeDeviceClassID("wasa");
    case paALSA:
      return MakeDeviceClassID("alsa");
    case paJACK:
      return MakeDeviceClassID("jack");
    case paOSS:
      return MakeDeviceClassID("oss ");
    default:
      // Adding the type number keeps host APIs without a case of their own apart from each other.
      return MakeDeviceClassID("apiA") + type;
  }
}

// The ID leaves out the device index, which holds only until PortAudio is terminated. Devices of
// one host API with the same name share an ID, and Load then takes the first in the list.
DeviceID GetID(PaDeviceIndex device) {
  const PaDeviceInfo& info = *Pa_GetDeviceInfo(device);
  return {GetClassID(info.hostApi), info.name};
}

// The default device comes first, and each host API's own default before its other devices, so
// that the first device of a class is the one that its sound system plays by default.
std::vector<PaDeviceIndex> ListOutputDevices() {
  const auto rank = [](PaDeviceIndex device) {
    if (device == Pa_GetDefaultOutputDevice()) return 0;
    return device == Pa_GetHostApiInfo(Pa_GetDeviceInfo(device)->hostApi)->defaultOutputDevice ? 1
                                                                                               : 2;
  };
  std::vector<PaDeviceIndex> devices;
  // One pass for each rank keeps PortAudio's order within a rank. If device 2 is the default, 3 is
  // the default of another host API, and 0 and 1 are neither, the result is 2, 3, 0, 1.
  for (const int each : {0, 1, 2}) {
    for (PaDeviceIndex device = 0; device < Pa_GetDeviceCount(); ++device) {
      if (Pa_GetDeviceInfo(device)->maxOutputChannels > 0 && rank(device) == each)
        devices.push_back(device);
    }
  }
  return devices;
}

// Some host APIs list the two directions of a sound card as separate devices.
PaDeviceIndex GetInputDeviceFor(PaDeviceIndex output) {
  const PaDeviceInfo& info = *Pa_GetDeviceInfo(output);
  // The fallback may be paNoDevice, which CreateDriver checks for.
  return info.maxInputChannels > 0 ? output : Pa_GetHostApiInfo(info.hostApi)->defaultInputDevice;
}

std::vector<Label> GetFrontLabels(int channels) {
  std::vector<Label> labels = {channels == 1 ? Label::kMono : Label::kLeft, Label::kRight};
  // Cuts the pair down to the mono label for one channel and to nothing for none, or pads it: six
  // channels get left, right and four times kNone.
  labels.resize(channels, Label::kNone);
  return labels;
}

std::vector<Label> GetOutputLabels(const PaDeviceInfo& info) {
  constexpr std::array kAlsaOrder = {Label::kLeftSurround, Label::kRightSurround, Label::kCenter,
                                     Label::kLowFrequency};
  constexpr std::array kWaveOrder = {Label::kCenter, Label::kLowFrequency, Label::kLeftSurround,
                                     Label::kRightSurround};
  std::vector<Label> labels = GetFrontLabels(info.maxOutputChannels);
  // The surround labels need six channels. A device with four keeps only its front pair labelled,
  // and one with eight leaves the last two as kNone.
  if (labels.size() >= 2 + kWaveOrder.size()) {
    const bool isAlsa = Pa_GetHostApiInfo(info.hostApi)->type == paALSA;
    std::ranges::copy(isAlsa ? kAlsaOrder : kWaveOrder, labels.begin() + 2);
  }
  return labels;
}

// Each probe opens the device, so the search comes in from both ends. Returns false when the
// device plays at no rate at all.
bool ProbeSampleRates(PaDeviceIndex device, DeviceProperties& properties) {
  const PaDeviceInfo& info = *Pa_GetDeviceInfo(device);
  // At most two channels are asked for, so the rates found are those for mono or stereo, not for
  // the full channel count.
  const PaStreamParameters parameters{device, std::min(info.maxOutputChannels, 2), paFloat32,
                                      info.defaultHighOutputLatency, nullptr};
  const auto isSupported = [&parameters](float rate) {
    return Pa_IsFormatSupported(nullptr, &parameters, rate) == paFormatIsSupported;
  };

  const QuietTerminal quiet;
  const auto lowest = std::ranges::find_if(kUsualSampleRates, isSupported);
  if (lowest == kUsualSampleRates.end()) return false;
  const auto highest =
      std::find_if(kUsualSampleRates.rbegin(), kUsualSampleRates.rend(),
                   [&](float rate) { return rate == *lowest || isSupported(rate); });
  properties.mMinSampleRate = *lowest;
  properties.mMaxSampleRate = *highest;
  properties.mSampleRate =
      std::clamp(static_cast<float>(info.defaultSampleRate), *lowest, *highest);
  return true;
}

std::unique_ptr<DeviceDriver> CreateDriver(PaDeviceIndex output, DriverClient& client) {
  DeviceProperties properties;
  // A device can be listed and still refuse every rate, for instance while it cannot be opened.
  // Load then returns null.
  if (!ProbeSampleRates(output, properties)) return nullptr;
  const PaDeviceIndex input = GetInputDeviceFor(output);
  properties.mID = GetID(output);
  properties.mOutputs = GetOutputLabels(*Pa_GetDeviceInfo(output));
  if (input != paNoDevice)
    properties.mInputs = GetFrontLabels(Pa_GetDeviceInfo(input)->maxInputChannels);
  return std::make_unique<PortAudioDriver>(properties, output, input, client);
}

class PortAudioSystem final : public SoundSystem {
 public:
  ~PortAudioSystem() override { ForgetDevices(); }

  std::vector<unsigned long> GetClasses() override {
    std::vector<unsigned long> classIDs;
    if (!FindDevices()) return classIDs;
    // Lists each host API, even one without an output device.
    for (PaHostApiIndex hostApi = 0; hostApi < Pa_GetHostApiCount(); ++hostApi)
      classIDs.push_back(GetClassID(hostApi));
    return classIDs;
  }

  std::vector<DeviceID> GetDevices() override {
    std::vector<DeviceID> ids;
    if (FindDevices()) std::ranges::transform(ListOutputDevices(), std::back_inserter(ids), GetID);
    return ids;
  }

  std::unique_ptr<DeviceDriver> Load(const DeviceID& id, DriverClient& client) override {
    if (!FindDevices()) return nullptr;
    for (const PaDeviceIndex device : ListOutputDevices()) {
      if (GetID(device) == id) return CreateDriver(device, client);
    }
    return nullptr;
  }

  // PortAudio looks for devices only when it is initialised.
  void ForgetDevices() override {
    // Only a successful Pa_Initialize may be paired with Pa_Terminate. That call also closes
    // streams that are still open, so no driver may be in use by then.
    if (mInitialized) Pa_Terminate();
    mInitialized = false;
  }

 private:
  bool FindDevices() {
    if (mInitialized) return true;
    const QuietTerminal quiet;
    // A failure leaves the flag false, so the next question tries again.
    mInitialized = Pa_Initialize() == paNoError;
    return mInitialized;
  }

  bool mInitialized = false;
};

}  // namespace

boost::shared_ptr<SoundSystem> CreatePortAudioSystem() {
  return boost::make_shared<PortAudioSystem>();
}

}  // namespace orvaudiodevice
