#pragma once

namespace orvcore {

// Reached only when a test has already failed.
inline constexpr long kDeadlineMilliseconds = 60'000;

}  // namespace orvcore
