#include "internal/platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace vesperil::platform {
namespace {

// One write per line: a line is never split between two writes, so lines that
// different tasks print interleave only between lines.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n).append(text).push_back('\n');
  WriteAll(STDERR_FILENO, line);
}

void Print(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace vesperil::platform
