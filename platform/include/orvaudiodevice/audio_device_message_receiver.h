// The base of whoever needs to know when the current device changes. Each change arrives on the
// main thread as a begin message, while the old state still holds, and an end message, once the
// new one does. A handler may use the device and serve the main thread's queue; a further change
// is refused until the end messages are out, and a loss waits until then. What the I/O callback
// wrote before the begin messages is heard before the change is made, even where a handler stops
// the device.
//
// Receivers are created and destroyed on the main thread, at any time: also inside a handler,
// before Initialize and after Shutdown.
#pragma once

#include <orvcore/export.h>
#include <orvcore/utf16_string.h>

namespace orvaudiodevice {

// What a change is about, and the aspects that HasChanged tells apart. The numbers are fixed.
enum MessageType {
  kMessageDeviceLost = 0,
  kMessageDeviceListChanged = 1,  // reserved
  kMessageDeviceChanged = 2,
  kMessageDeviceClassChanged = 3,
  kMessageChannelsChanged = 4,
  kMessageBlockSizeChanged = 5,
  kMessageVolumeChanged = 6,  // reserved
  kMessageSampleRateChanged = 7,
  kMessageOverload = 8,            // reserved
  kMessageClockSourceChanged = 9,  // reserved
  kMessageLatencyChanged = 10,
  kMessageDeviceRenamed = 11,  // reserved
};

class ORVPLATFORM_API AudioDeviceMessageReceiver {
 public:
  // A receiver created with false gets no messages.
  explicit AudioDeviceMessageReceiver(bool listen);
  AudioDeviceMessageReceiver(const AudioDeviceMessageReceiver&) = delete;
  AudioDeviceMessageReceiver& operator=(const AudioDeviceMessageReceiver&) = delete;
  virtual ~AudioDeviceMessageReceiver();

 protected:
  // `active` says that the change concerns the current device, as all do. `value` is the block
  // size or rate asked for, else 0. `text` names the change in a few words, for a log.
  virtual void OnAudioIOBeginMessage(bool active, MessageType type, long value,
                                     orvcore::utility::UTF16String text) = 0;
  virtual void OnAudioIOEndMessage(bool active, MessageType type, long value,
                                   orvcore::utility::UTF16String text) = 0;
  // Comes once the change is made, before any receiver has its end message.
  virtual void OnAudioIOProcessChange(MessageType /*type*/) {}

  // Whether that aspect is part of the change that is ending.
  bool HasChanged(MessageType type) const;

 private:
  friend class Messenger;

  unsigned mChangedAspects = 0;  // one bit for each MessageType
};

}  // namespace orvaudiodevice
