#pragma once

#include <fmt/core.h>

#include <string_view>

namespace vesperil::platform {

// The one operational log: standard error, each line "YYYY/MM/DD HH:MM:SS <text>\n"
// in local time, written with a single write so lines of different tasks never mix.
void LogLine(std::string_view text);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` to standard output at once, whole, with no buffering.
void Print(std::string_view text);

}  // namespace vesperil::platform
