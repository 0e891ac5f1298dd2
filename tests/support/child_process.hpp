#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesperil::testing {

// The real binary as a child process: arguments, extra environment, its output
// collected from pipes, signals, and its end awaited with a bound.
class ChildProcess {
 public:
  ChildProcess(std::string path, std::vector<std::string> args,
               std::map<std::string, std::string> env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal);
  // The exit status once the child has ended within `timeout`; nullopt when it
  // still runs or died of a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Exited() const { return exited_; }
  // The child's process id, for reading its figures from /proc.
  pid_t pid() const { return pid_; }

  // Output read so far (and whatever is ready now).
  std::string Stdout();
  std::string Stderr();
  // Waits until `needle` shows up in the stream, or `timeout`.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout);
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  void Drain(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_, err_;
};

// Runs the binary to its end (bounded) and returns status and output.
struct RunResult {
  std::optional<int> status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const std::string& path, std::vector<std::string> args,
                   std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesperil::testing
