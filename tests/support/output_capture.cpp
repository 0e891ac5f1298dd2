/*
 * Redirects the process's standard output and error descriptors into anonymous in-memory files for
 * the object's lifetime, and restores the saved descriptors on destruction. Reads use pread at
 * offset 0, so Out, Err and LogLines return everything captured so far and may be called any
 * number of times. When the current test has failed, both captures are printed to the restored
 * standard output.
 */
#include "tests/support/output_capture.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesperil::testing {
namespace {

std::string ReadAll(int fd) {
  struct stat st {};
  fstat(fd, &st);
  // Sized from fstat and read with pread at offset 0, so the write position the redirected streams
  // use is not moved.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = pread(fd, text.data(), text.size(), 0);
  // A failed read gives an empty string.
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

}  // namespace

OutputCapture::OutputCapture()
    : out_(memfd_create("stdout", MFD_CLOEXEC)),
      err_(memfd_create("stderr", MFD_CLOEXEC)),
      saved_out_(dup(STDOUT_FILENO)),
      saved_err_(dup(STDERR_FILENO)) {
  // Standard output buffered before the switch is flushed to the real stream first.
  fflush(stdout);
  dup2(out_, STDOUT_FILENO);
  dup2(err_, STDERR_FILENO);
}

OutputCapture::~OutputCapture() {
  // Pending standard output is flushed into the capture before the descriptors are restored.
  fflush(stdout);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  if (::testing::Test::HasFailure()) {
    std::string out = ReadAll(out_), err = ReadAll(err_);
    fprintf(stdout, "--- captured stdout ---\n%s--- captured stderr ---\n%s---\n", out.c_str(),
            err.c_str());
  }
  close(saved_out_);
  close(saved_err_);
  close(out_);
  close(err_);
}

std::string OutputCapture::Out() const { return ReadAll(out_); }
std::string OutputCapture::Err() const { return ReadAll(err_); }

std::vector<std::string> OutputCapture::LogLines() const {
  // 20 characters, the length of the prefix literal; shorter lines are kept whole, and a trailing
  // newline adds no empty last line.
  constexpr size_t kPrefix = sizeof("2006/01/02 15:04:05 ") - 1;
  std::vector<std::string> lines;
  std::string err = Err();
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    lines.push_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
    start = end + 1;
  }
  return lines;
}

}  // namespace vesperil::testing
