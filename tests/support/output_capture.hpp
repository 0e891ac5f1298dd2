#pragma once

#include <string>
#include <vector>

namespace vesperil::testing {

// Captures standard output and standard error of this process (the banner and the
// log) while it lives. What was captured of standard output is replayed when the
// test has failed, so failure messages are not lost.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string Out() const;
  std::string Err() const;
  // The log's lines without their date and time prefix.
  std::vector<std::string> LogLines() const;

 private:
  int out_ = -1, err_ = -1;              // the capturing files
  int saved_out_ = -1, saved_err_ = -1;  // the streams as they were
};

}  // namespace vesperil::testing
