#include "internal/client/backoff.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vesperil::client {

std::chrono::milliseconds BackoffFor(int attempt, std::chrono::milliseconds initial,
                                     std::chrono::milliseconds cap) {
  auto pause = initial;
  for (int i = 1; i < attempt && pause < cap; ++i) pause *= 2;
  return std::min(pause, cap);
}

namespace {

// Seconds with their fraction, trailing zeros dropped: 1.5, 30, 0.25.
std::string Seconds(std::int64_t ns) {
  std::string text = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// The same layout as Go's time.Duration.String, which operators of network tools
// are used to reading: units only as large as needed, no blanks.
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  if (ns < 1'000) return fmt::format("{}{}ns", sign, ns);
  if (ns < 1'000'000) return fmt::format("{}{}µs", sign, Seconds(ns * 1'000'000));
  if (ns < 1'000'000'000) return fmt::format("{}{}ms", sign, Seconds(ns * 1'000));
  std::int64_t minutes = ns / 60'000'000'000;
  std::string seconds = Seconds(ns % 60'000'000'000) + "s";
  if (minutes == 0) return sign + seconds;
  if (minutes < 60) return fmt::format("{}{}m{}", sign, minutes, seconds);
  return fmt::format("{}{}h{}m{}", sign, minutes / 60, minutes % 60, seconds);
}

}  // namespace vesperil::client
