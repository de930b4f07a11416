// One place in the code that may write a trace line. While its trace is off it costs one
// comparison, so the device thread may pass it. Any thread may use a site.
#pragma once

#include <atomic>
#include <sstream>

#include <orvcore/executor.h>
#include <orvcore/trace.h>

namespace orvplayer {

class TraceSite {
 public:
  constexpr TraceSite(const char* category, int level) noexcept
      : mCategory(category), mLevel(level) {}

  template <class... Pieces>
  void Write(const Pieces&... message) {
    if (!IsEnabled()) return;
    std::ostringstream line;
    line << '<' << orvcore::threads::GetCurrentThreadID() << "> <" << mCategory << "> <" << mLevel
         << "> ";
    (line << ... << message) << "\r\n";
    orvcore::debug::Trace(line.str());
  }

 private:
  bool IsEnabled() {
    const auto changeCount = static_cast<long long>(orvcore::debug::TraceChangeCount());
    if (changeCount != mChangeCount) {
      mEnabled = orvcore::debug::TraceEnabled(mCategory, mLevel, true);
      mChangeCount = changeCount;
    }
    return mEnabled;
  }

  const char* const mCategory;
  const int mLevel;
  std::atomic<long long> mChangeCount{-1};
  std::atomic<bool> mEnabled{false};
};

inline constinit TraceSite gPlayerTrace("Player", 5);
inline constinit TraceSite gProcessTrace("Player.Process", 10);
inline constinit TraceSite gUpdateVideoTrace("Player.UpdateVideo", 10);

}  // namespace orvplayer
