/*
 * Checks how the audio library changes its current device, and what listeners and other threads
 * see of it. Scripted devices stand in for hardware and can be unplugged, broken or pulled for a
 * block. A log records each change as a begin line and an end line with a reason number and the
 * name of the device current at that moment. Losses are only noted when they happen and take
 * effect when the main thread is served, so tests call ServeMainThread before they look at the
 * outcome.
 */
#include <atomic>
#include <limits>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_fixture.h"
#include "support/scripted_device.h"

namespace orvaudiodevice {
namespace {

using orvtest::ScriptedDevice;
using testing::ElementsAre;
using testing::IsEmpty;

TEST(DeviceChangeTest, TheHostChoosesDeviceBlockSizeAndRate) {
  ScriptedDevice mme({.mClassID = kDeviceClassMME, .mOutputChannels = 1});
  ScriptedDevice scripted;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  const StreamPtr stream = CreateStream(false, 2);
  device->Start();
  // Created after the start, so it records only the changes made below.
  MessageLog log;

  EXPECT_EQ(SetIOBlockSize(128), kErrorNone);
  EXPECT_TRUE(log.HasChanged(kMessageBlockSizeChanged) && !log.HasChanged(kMessageDeviceChanged));
  EXPECT_EQ(scripted.Pull().mSamples, 128);

  device->RemoveStream(stream);
  EXPECT_EQ(SetSampleRate(32000.0f), kErrorNone);
  EXPECT_TRUE(log.HasChanged(kMessageSampleRateChanged));
  // The block size did change earlier, so HasChanged answers for the latest change and not for the
  // whole log.
  EXPECT_FALSE(log.HasChanged(kMessageBlockSizeChanged));
  EXPECT_EQ(device->GetSampleRate(), 32000.0f);

  EXPECT_EQ(LoadDevice(GetDeviceClass(kDeviceClassMME)->GetDeviceList().at(0)), kErrorNone);
  EXPECT_TRUE(log.HasChanged(kMessageDeviceClassChanged) &&
              log.HasChanged(kMessageChannelsChanged));
  // The start request moves along with the switch: the new device runs and the old one has
  // stopped, without another call to Start.
  EXPECT_TRUE(mme.IsRunning() && !scripted.IsRunning());
  EXPECT_THAT(log.mLines, ElementsAre("begin 5 test", "end 5 test", "begin 7 test", "end 7 test",
                                      "begin 2 test", "end 2 mme "));
}

TEST(DeviceChangeTest, ARefusedOrNeedlessChangeSendsNothing) {
  ScriptedDevice scripted({.mMaxSampleRate = 48000.0f});
  const StartedLibrary library;
  MessageLog log;
  EXPECT_EQ(SetIOBlockSize(0), kErrorOutOfRange);
  EXPECT_EQ(SetIOBlockSize(4097), kErrorOutOfRange);
  EXPECT_EQ(SetSampleRate(48001.0f), kErrorOutOfRange);
  // NaN compares false with both limits, so a check written as "below minimum or above maximum"
  // would let it through.
  EXPECT_EQ(SetSampleRate(std::numeric_limits<float>::quiet_NaN()), kErrorOutOfRange);
  EXPECT_EQ(LoadDevice({kDeviceClassMME, "absent"}), kErrorNoDevice);
  // Asking for what is already in force succeeds, but listeners must not be told of a change.
  EXPECT_EQ(SetIOBlockSize(512), kErrorNone);
  EXPECT_EQ(LoadDefaultDevice(), kErrorNone);
  EXPECT_FALSE(IsNullAudioDevice(false));
  EXPECT_THAT(log.mLines, IsEmpty());
}

TEST(DeviceChangeTest, ADeviceThatGoesOrFailsBecomesTheNullDeviceUntilItIsLoadedAgain) {
  ScriptedDevice scripted;
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  // Three ways to lose a device: unplugged on another thread while started, broken before a stream
  // is created, and broken between creating the stream and starting.
  const std::function<void()> failures[] = {[&] {
                                              device->Start();
                                              std::thread([&] { scripted.Unplug(); }).join();
                                            },
                                            [&] {
                                              scripted.Break();
                                              CreateStream(false, 2);
                                              device->Start();
                                            },
                                            [&] {
                                              CreateStream(false, 2);
                                              scripted.Break();
                                              device->Start();
                                            }};
  for (const auto& fail : failures) {
    MessageLog log;
    fail();
    // The failing call itself sends nothing, as listeners are told on the main thread. Serving
    // twice shows that one loss yields one pair of messages.
    EXPECT_THAT(log.mLines, IsEmpty());
    ServeMainThread();
    ServeMainThread();
    EXPECT_THAT(log.mLines, ElementsAre("begin 0 test", "end 0 null"));
    EXPECT_TRUE(log.HasChanged(kMessageDeviceChanged) && IsNullAudioDevice(false));

    scripted.PlugIn();
    EXPECT_EQ(LoadDefaultDevice(), kErrorNone);
    // Losing the device also drops the start request, so loading it again leaves it stopped and
    // the next round begins from the same state.
    EXPECT_FALSE(scripted.IsRunning());
  }
}

TEST(DeviceChangeTest, ALossInsideAChangeWaitsItsTurnAndSparesTheNextDevice) {
  ScriptedDevice first;
  const StartedLibrary library;
  MessageLog log;
  // The loss occurs between begin and end of the block size change. Serving the main thread here
  // must not nest a second change, and a direct request is refused as busy. The pair for reason 0
  // follows only after the pair for reason 5 is closed.
  log.mOnBegin = [&] {
    first.Unplug();
    ServeMainThread();
    EXPECT_EQ(SetIOBlockSize(64), kErrorBusy);
  };
  SetIOBlockSize(128);
  ServeMainThread();
  EXPECT_THAT(log.mLines, ElementsAre("begin 5 test", "end 5 test", "begin 0 test", "end 0 null"));

  // Clears the handler so that reloading the device does not unplug it again.
  log.mOnBegin = [] {};
  first.PlugIn();
  LoadDefaultDevice();
  // The first device now goes while the library is switching to the second. Applying that loss
  // afterwards to whichever device is current would wrongly end on the null device.
  log.mOnBegin = [&] { first.Unplug(); };
  const ScriptedDevice second;
  ServeMainThread();
  EXPECT_FALSE(IsNullAudioDevice(false));
}

TEST(DeviceChangeTest, AHandlerMayAddAndRemoveReceiversOrShutTheLibraryDown) {
  ScriptedDevice scripted;
  MessageLog first;
  auto removed = std::make_unique<MessageLog>();
  std::unique_ptr<MessageLog> added;
  const StartedLibrary library;
  // This log existed before the library started, so messages from the start are dropped.
  first.mLines.clear();
  // The handler destroys a receiver registered after this one, adds another and shuts the library
  // down, all while the message is being sent. The end still arrives, with no device to name, and
  // the new receiver hears nothing of a change that began before it was added.
  first.mOnBegin = [&] {
    removed.reset();
    added = std::make_unique<MessageLog>();
    Shutdown();
  };
  scripted.Unplug();
  ServeMainThread();
  EXPECT_THAT(first.mLines, ElementsAre("begin 0 test", "end 0 "));
  EXPECT_THAT(added->mLines, IsEmpty());
}

TEST(DeviceChangeTest, TheNullDeviceHasNoChannelsButSettingsAndAClock) {
  const ScriptedDevice absent({.mPluggedIn = false});
  const StartedLibrary library;
  const auto device = GetCurrentDevice();
  EXPECT_EQ(LoadDefaultDevice(), kErrorNoDevice);
  EXPECT_TRUE(IsNullAudioDevice(false));
  EXPECT_THAT(device->GetOutputChannelList(), IsEmpty());

  SetIOBlockSize(1024);
  SetSampleRate(384000.0f);
  EXPECT_EQ(device->GetIOBlockSizeForSampleRate(8000.0f), 1024);
  EXPECT_EQ(device->GetSampleRate(), 384000.0f);

  unsigned long long stamp = 0;
  double seconds = 0.0;
  // The returned times are added up, with stamp carrying the last reading from one call to the
  // next, until 10 ms have passed.
  EXPECT_TRUE(WaitUntil([&] { return (seconds += device->GetClockTime(stamp)) > 0.01; }));
}

TEST(DeviceChangeTest, WhatIsHeldAcrossShutdownIsHarmlessAndHoldsNothing) {
  ScriptedDevice scripted;
  auto library = std::make_unique<StartedLibrary>();
  const auto device = GetCurrentDevice();
  const auto deviceClass = GetDeviceClass(scripted.GetID().mClassID);
  const StreamPtr output = CreateStream(false, 1);
  const auto captured = std::make_shared<int>();
  const IOCallback callback = [captured](unsigned long long, bool, bool) {};
  device->SetIOCallback(callback);
  device->Start();
  scripted.Pull();
  // The loss is still waiting when the library goes, so the serving that follows meets a message
  // whose library no longer exists.
  scripted.Unplug();
  library.reset();
  ServeMainThread();

  EXPECT_EQ(GetCurrentDevice(), nullptr);
  EXPECT_EQ(SetIOBlockSize(64), kErrorNotInitialized);
  EXPECT_EQ(LoadDefaultDevice(), kErrorNotInitialized);
  EXPECT_THAT(deviceClass->GetDeviceList(), IsEmpty());
  // One sample is enough to call Write and Read on streams that outlived their library.
  float sample = 1.0f;
  float* buffer = &sample;
  output->Write(&buffer, 1, 1);
  device->RemoveStream(output);
  device->CreateStream(true, ChannelMap(), 48000.0f)->Read(&buffer, 1, 1);
  device->PrepareInput();
  device->Start();
  device->SetIOCallback(callback);
  // The test's pointer and the local callback account for both references. A third would mean that
  // the device kept a copy from before the shutdown or took one after it.
  EXPECT_EQ(captured.use_count(), 2);

  scripted.PlugIn();
  library = std::make_unique<StartedLibrary>();
  // Neither the old loss nor the old start requests may carry over into the new library.
  EXPECT_FALSE(IsNullAudioDevice(false) || scripted.IsRunning());
}

TEST(DeviceChangeTest, OtherThreadsUseTheDeviceWhileItChanges) {
  ScriptedDevice first({.mOutputLatency = 100});
  ScriptedDevice second({.mBlockSize = 64, .mOutputLatency = 200});
  const StartedLibrary library;
  // Every value asked for must be valid at any point of a switch: both devices have a latency of
  // at least 100, and the null device must not show up in between. The caller supplies the stamp,
  // so threads do not share one.
  const auto query = [](unsigned long long& stamp) {
    const auto device = GetCurrentDevice();
    return device->GetClockTime(stamp) >= 0.0 && device->GetLatency(false) >= 100 &&
           device->GetSampleRate() >= 44100.0f && !IsNullAudioDevice(false);
  };
  std::atomic<bool> sane = true;
  std::atomic<long> blocks = 0;
  // The callback is set once and must survive each switch. It queries and flushes the device from
  // inside a block, which would hang if the library held a lock that those calls need.
  GetCurrentDevice()->SetIOCallback([&, stamp = 0ULL](unsigned long long, bool, bool) mutable {
    if (!query(stamp)) sane = false;
    GetCurrentDevice()->FlushBuffers();
    ++blocks;
  });
  GetCurrentDevice()->Start();

  std::atomic<bool> done = false;
  std::thread io([&] {
    // Both devices are pulled all the time, so blocks keep coming whichever one is current.
    for (; !done; std::this_thread::yield()) first.Pull(), second.Pull();
  });
  std::thread loop([&] {
    for (unsigned long long stamp = 0; !done; std::this_thread::yield()) {
      if (!query(stamp)) sane = false;
    }
  });
  for (int i = 0; i < 100; ++i) {
    LoadDevice((i % 2 == 0 ? first : second).GetID());
    CreateStream(false, 1 + i % 3, 44100.0f);
    // Waits for a block after each switch, so the loop gets on only if the new device is running
    // with the callback in place.
    for (const long seen = blocks; blocks == seen;) std::this_thread::yield();
  }
  // Must be set before the joins, since both threads loop until they see it.
  done = true;
  io.join();
  loop.join();
  EXPECT_TRUE(sane);
}

}  // namespace
}  // namespace orvaudiodevice
