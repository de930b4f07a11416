/*
 * Keeps the listening receivers in one registry, ordered by a number that is never reused, and
 * walks it to deliver the messages of a change. A Messenger notes the next free number when it is
 * built, which shuts out receivers that come later. SendBegin has to precede SendEnd, because it
 * clears the aspects that SendEnd then collects.
 */
#include "messenger.h"

#include <map>

#include <orvcore/immortal.h>

namespace orvaudiodevice {
namespace {

struct Registry {
  std::map<unsigned long long, AudioDeviceMessageReceiver*> mReceivers;
  unsigned long long mNextNumber = 0;
};

// Never destroyed: a receiver may be a static object itself.
Registry& GetRegistry() {
  static const orvcore::Immortal<Registry> registry;
  return *registry;
}

}  // namespace

AudioDeviceMessageReceiver::AudioDeviceMessageReceiver(bool listen) {
  Registry& registry = GetRegistry();
  if (listen) registry.mReceivers.emplace(registry.mNextNumber++, this);
}

AudioDeviceMessageReceiver::~AudioDeviceMessageReceiver() {
  // Searched by address, since a receiver does not know its number; one that never listened is
  // simply not found.
  std::erase_if(GetRegistry().mReceivers,
                [this](const auto& entry) { return entry.second == this; });
}

bool AudioDeviceMessageReceiver::HasChanged(MessageType type) const {
  return (mChangedAspects >> type & 1U) != 0;
}

Messenger::Messenger(MessageType type, long value, const char* text)
    : mType(type),
      mValue(value),
      mText(orvcore::utility::AsciiToUTF16(text)),
      mFirstLatecomer(GetRegistry().mNextNumber) {}

// Any handler may add and remove receivers, so no iterator is kept across one.
template <typename Function>
void Messenger::ForEachReceiver(const Function& function) const {
  const auto& receivers = GetRegistry().mReceivers;
  auto next = receivers.begin();
  while (next != receivers.end() && next->first < mFirstLatecomer) {
    // Copied, because the handler may erase this entry.
    const auto [number, receiver] = *next;
    function(*receiver);
    // Looks up the successor by number, which works even if the receiver has gone. If 1 removes 2
    // and adds 3, the walk goes on to 3, and stops there if 3 is the first latecomer.
    next = receivers.upper_bound(number);
  }
}

void Messenger::SendBegin() const {
  ForEachReceiver([this](AudioDeviceMessageReceiver& receiver) {
    receiver.mChangedAspects = 0;
    receiver.OnAudioIOBeginMessage(true, mType, mValue, mText);
  });
}

void Messenger::SendEnd(const std::vector<MessageType>& changedAspects) const {
  ForEachReceiver([&](AudioDeviceMessageReceiver& receiver) {
    for (const MessageType aspect : changedAspects) receiver.mChangedAspects |= 1U << aspect;
    receiver.OnAudioIOProcessChange(mType);
  });
  // A second walk, so that every receiver has processed the change before any hears that it has
  // ended.
  ForEachReceiver([this](AudioDeviceMessageReceiver& receiver) {
    receiver.OnAudioIOEndMessage(true, mType, mValue, mText);
  });
}

}  // namespace orvaudiodevice
