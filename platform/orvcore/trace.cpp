/*
 * Sends trace text to one installed sink and tells by category and level whether a message is
 * wanted. Each change to the settings goes through ChangeSettings, which republishes one atomic
 * flag under the mutex. TraceEnabled reads that flag first, so tracing that is off costs neither
 * the lock nor the lookup. Trace itself checks no category or level.
 */
#include <orvcore/trace.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <orvcore/immortal.h>

#include "platform/orvcore/callback_slot.h"

namespace orvcore::debug {
namespace {

struct Settings {
  CallbackSlot<const std::string&> mSink;

  // Under mMutex.
  std::mutex mMutex;
  // The transparent comparator lets TraceEnabled look up a const char* without building a
  // std::string.
  std::map<std::string, int, std::less<>> mMaxLevels;
  bool mHasSink = false;
};

Settings& GetSettings() {
  static const Immortal<Settings> settings;
  return *settings;
}

// Kept apart from the settings, whose first use allocates.
constinit std::atomic<bool> gTraceIsOn{false};
constinit std::atomic<std::int32_t> gChangeCount{0};

template <typename Change>
void ChangeSettings(const Change& change) {
  Settings& settings = GetSettings();
  const std::lock_guard lock(settings.mMutex);
  change(settings);
  // Both a sink and a category are needed, in whichever order they arrive.
  gTraceIsOn = settings.mHasSink && !settings.mMaxLevels.empty();
  ++gChangeCount;
}

}  // namespace

void SetTraceSink(const TraceSink& sink) {
  // Set before the flag can go up, so that a thread that sees tracing on finds this sink.
  GetSettings().mSink.Set(sink);
  ChangeSettings([&](Settings& settings) { settings.mHasSink = !sink.empty(); });
}

void EnableTrace(const char* category, int maxLevel) {
  ChangeSettings([&](Settings& settings) { settings.mMaxLevels[category] = maxLevel; });
}

void DisableTrace(const char* category) {
  ChangeSettings([&](Settings& settings) { settings.mMaxLevels.erase(category); });
}

std::int32_t TraceChangeCount() { return gChangeCount; }

bool TraceEnabled(const char* category, int level, bool /*reserved*/) {
  if (!gTraceIsOn) return false;
  Settings& settings = GetSettings();
  const std::lock_guard lock(settings.mMutex);
  const auto entry = settings.mMaxLevels.find(category);
  // With a maximum of 2, level 2 passes and 3 does not; an unlisted category passes nothing.
  return entry != settings.mMaxLevels.end() && level <= entry->second;
}

void Trace(const std::string& text) { GetSettings().mSink.Call(text); }

}  // namespace orvcore::debug
