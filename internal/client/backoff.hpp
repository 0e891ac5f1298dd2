#pragma once

#include <chrono>
#include <string>

namespace vesperil::client {

// The pause after failed attempt `attempt` (1-based) of a reconnect series:
// `initial` doubling with each attempt, never more than `cap`.
std::chrono::milliseconds BackoffFor(int attempt, std::chrono::milliseconds initial,
                                     std::chrono::milliseconds cap);

// A duration in the compact form of log lines: "500ms", "1s", "30s", "1.5s", "2m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vesperil::client
