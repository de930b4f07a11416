// Diagnostic lines, by category and level. Trace is off until the host both enables a category and
// gives a sink. Any thread may call anything; while trace is off, TraceChangeCount and TraceEnabled
// take no lock and allocate nothing.
#pragma once

#include <cstdint>
#include <string>

#include <boost/function.hpp>

#include <orvcore/export.h>

namespace orvcore::debug {

using TraceSink = boost::function<void(const std::string&)>;

// The sink gets one line at a time, on the thread that traces it. An empty function removes it.
// Once this returns, the old sink is not running.
ORVPLATFORM_API void SetTraceSink(const TraceSink& sink);

// Turns on the lines of exactly this category, up to a level. Higher levels say more.
ORVPLATFORM_API void EnableTrace(const char* category, int maxLevel);
ORVPLATFORM_API void DisableTrace(const char* category);

// Changes whenever an answer of TraceEnabled may have changed. It starts at 0.
ORVPLATFORM_API std::int32_t TraceChangeCount();

// The flag is reserved and has no effect.
ORVPLATFORM_API bool TraceEnabled(const char* category, int level, bool reserved);

// Hands a finished line to the sink, if there is one.
ORVPLATFORM_API void Trace(const std::string& text);

}  // namespace orvcore::debug
