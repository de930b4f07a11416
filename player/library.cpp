/*
 * Starts the device layer, then the renderer, then the player, and ends them in reverse, so that
 * each finds what it builds on still there. A plain flag makes a repeated Initialize or Terminate
 * do nothing, and needs calls that do not overlap.
 */
#include <orvplayer/player/library.h>

#include <vector>

#include <orvaudiodevice/audio_device.h>
#include <orvplayer/player/output/audio_device_renderer.h>
#include <orvplayer/player/transport/player.h>

namespace orvplayer {
namespace {

using orvaudiodevice::AudioDeviceClassAccessor;

constexpr long kFallbackBlockSize = 1024;
constexpr float kFallbackSampleRate = 44100.0F;

bool sInitialized = false;

void SwitchOffInEveryClass(void (AudioDeviceClassAccessor::*setOption)(bool)) {
  std::vector<unsigned long> classIDs;
  orvaudiodevice::GetDeviceClassList(classIDs);
  for (const unsigned long id : classIDs) {
    // A listed ID may yield no class, and is then passed over.
    if (const auto deviceClass = orvaudiodevice::GetDeviceClass(id))
      (*deviceClass.*setOption)(false);
  }
}

}  // namespace

bool Initialize(bool firstClassOption, bool secondClassOption) {
  // The options of a repeated call are ignored.
  if (sInitialized) return true;
  orvaudiodevice::Initialize();
  // Options are only switched off here; true leaves each class as it is.
  if (!firstClassOption) SwitchOffInEveryClass(&AudioDeviceClassAccessor::SetFirstClassOption);
  if (!secondClassOption) SwitchOffInEveryClass(&AudioDeviceClassAccessor::SetSecondClassOption);
  // A default device that fails to load is no failure of the library: it gets a block size and
  // rate, and goes on.
  if (orvaudiodevice::LoadDefaultDevice() != orvaudiodevice::kErrorNone) {
    orvaudiodevice::SetIOBlockSize(kFallbackBlockSize);
    orvaudiodevice::SetSampleRate(kFallbackSampleRate);
  }
  AudioDeviceRenderer::Initialize();
  Player::Initialize();
  sInitialized = true;
  return true;
}

void Terminate() {
  if (!sInitialized) return;
  Player::Terminate();
  AudioDeviceRenderer::Terminate();
  orvaudiodevice::Shutdown();
  sInitialized = false;
}

}  // namespace orvplayer
