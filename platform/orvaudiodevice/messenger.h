// Carries the messages of one change to the receivers that existed when it began, and still do.
// For the main thread.
#pragma once

#include <vector>

#include <orvaudiodevice/audio_device_message_receiver.h>

namespace orvaudiodevice {

class Messenger {
 public:
  Messenger(MessageType type, long value, const char* text);

  void SendBegin() const;
  void SendEnd(const std::vector<MessageType>& changedAspects) const;

 private:
  template <typename Function>
  void ForEachReceiver(const Function& function) const;

  const MessageType mType;
  const long mValue;
  const orvcore::utility::UTF16String mText;
  // Receivers are numbered as they come. Those from this number on have missed the beginning.
  const unsigned long long mFirstLatecomer;
};

}  // namespace orvaudiodevice
