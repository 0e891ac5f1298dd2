/*
 * Starts the binary with fork and execve, its stdout and stderr on pipes, stdin on /dev/null and
 * the parent's environment with each name given in `env` replaced. Output piles up in out_ and
 * err_ only through Drain, which Stdout, Stderr and Wait all call, so nothing is read until one of
 * them runs. Wait reaps the child without blocking and keeps draining meanwhile, so a child
 * writing much output is not stalled on a full pipe. The destructor kills and reaps any child that
 * Wait has not yet seen end.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// The parent's environment, walked below to build the child's.
extern char** environ;

namespace vesperil::testing {

ChildProcess::ChildProcess(std::string path, std::vector<std::string> args,
                           std::map<std::string, std::string> env) {
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the executed program; the copies dup2 puts on 1 and 2 do not
  // carry the flag, so only those survive execve.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is built before fork: only async-signal-safe calls after it.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The name is the text before the first '='; an entry with no '=' counts as a name whole. Any
    // inherited entry whose name is in `env` is dropped, so the given value wins.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers aim into env_strings and args, which must not change until execve.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the path itself.
  args.insert(args.begin(), path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    // The test runner may ignore or block signals; the child starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    // execve keeps the signal mask and ignored dispositions, so both are reset here, or
    // Signal(SIGINT) from a test could have no effect.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the parent's exit handlers and stdio buffers,
    // and Wait reports 127.
    _exit(127);
  }
  // The parent closes its write ends so the pipes report hang-up once the child's side is gone.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // A child already reaped by Wait is not signalled again.
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
  close(out_fd_);
  close(err_fd_);
}

void ChildProcess::Signal(int signal) { kill(pid_, signal); }

// One poll bounded by `timeout`, then at most one read of 64 KiB per ready pipe, so a single call
// may leave data behind. POLLHUP counts as ready so text still buffered in a closed pipe is read;
// a read returning 0 at end of file adds nothing.
void ChildProcess::Drain(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
  char buffer[65536];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
  }
}

// Tries waitpid every 10 ms or less; each pause is a Drain, which also keeps the pipes from
// filling. Once exited_ is set, later calls go straight to collecting output.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      exited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Drain(std::chrono::milliseconds(10));
  }
  // Collect what the child wrote before it ended.
  for (int i = 0; i < 100; ++i) {
    size_t before = out_.size() + err_.size();
    Drain(std::chrono::milliseconds(0));
    if (out_.size() + err_.size() == before) break;
  }
  // A child ended by a signal gives nullopt, the same as a time-out.
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::string ChildProcess::Stdout() {
  Drain(std::chrono::milliseconds(0));
  return out_;
}

std::string ChildProcess::Stderr() {
  Drain(std::chrono::milliseconds(0));
  return err_;
}

namespace {

// Each check goes through Stdout or Stderr, so it drains first and searches all text so far; a
// needle split across two reads is still found. Checks come every 5 ms.
bool WaitFor(ChildProcess& child, std::string (ChildProcess::*stream)(), const std::string& needle,
             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while ((child.*stream)().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(5'000);
  }
  return true;
}

}  // namespace

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(*this, &ChildProcess::Stdout, needle, timeout);
}

bool ChildProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitFor(*this, &ChildProcess::Stderr, needle, timeout);
}

// On time-out status is nullopt and the child's destructor kills it; out and err hold whatever
// arrived before.
RunResult RunToEnd(const std::string& path, std::vector<std::string> args,
                   std::map<std::string, std::string> env, std::chrono::milliseconds timeout) {
  ChildProcess child(path, std::move(args), std::move(env));
  auto status = child.Wait(timeout);
  return {status, child.Stdout(), child.Stderr()};
}

}  // namespace vesperil::testing
