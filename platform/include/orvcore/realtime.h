// The real-time rule in a form that RealtimeSanitizer can check. In every other build these
// marks cost nothing.
#pragma once

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define ORV_REALTIME_SANITIZER 1
#endif
#endif

#if defined(ORV_REALTIME_SANITIZER)
#include <sanitizer/rtsan_interface.h>
// Marks a function that neither waits, allocates nor frees. It follows the parameter list.
#define ORV_NONBLOCKING [[clang::nonblocking]]
#else
#define ORV_NONBLOCKING
#endif

namespace orvcore::threads {

// Lifts the check for one scope. Each use says why the call inside it cannot hold up the device.
#if defined(ORV_REALTIME_SANITIZER)
using RealtimeExemption = __rtsan::ScopedDisabler;
#else
struct [[maybe_unused]] RealtimeExemption {};
#endif

}  // namespace orvcore::threads
