#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tunnel_service.hpp"

// What the programs that measure the real binary share: the binary registered
// with the stand-in service, its figures from /proc, and the odd helper.
namespace vesperil::bench {

using Clock = std::chrono::steady_clock;

// The client's figures as the kernel keeps them.
struct Usage {
  long rss_kib = 0;
  long hwm_kib = 0;
  long threads = 0;
  double cpu_seconds = 0;  // user and system time so far
};

// Nothing once the process is gone.
std::optional<Usage> ReadUsage(pid_t pid);

// The real binary with its output read all along on a thread of its own: it logs
// a line per request, and a full pipe would stall its event loop.
class RunningClient {
 public:
  RunningClient(const std::string& binary, std::uint16_t local_port,
                std::map<std::string, std::string> env);
  ~RunningClient();  // ends the client with SIGTERM
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;

  pid_t pid() const { return child_.pid(); }
  bool WaitForStdout(const std::string& needle, Clock::duration bound);
  std::string Stderr();

 private:
  std::mutex mutex_;
  testing::ChildProcess child_;
  std::jthread reader_;
};

// The real binary relaying to an origin that answers with `handler`, registered
// with the stand-in service over TLS through a CONNECT proxy, the way it reaches
// the real service from behind one.
class TunnelRig {
 public:
  // Starts the client and waits until it has registered and its start-up work is
  // done; nothing, with the client's log on stderr, when it does not register.
  static std::unique_ptr<TunnelRig> Start(const std::string& binary,
                                          testing::OriginHandler handler);
  TunnelRig(const TunnelRig&) = delete;
  TunnelRig& operator=(const TunnelRig&) = delete;

  testing::ServiceConn& conn() { return *conn_; }
  testing::OriginServer& origin() { return origin_; }
  RunningClient& client() { return *client_; }

 private:
  explicit TunnelRig(testing::OriginHandler handler);

  testing::TestCa ca_;
  testing::FakeTunnelService service_;
  testing::ConnectProxy proxy_;
  testing::OriginServer origin_;
  // Started once the service and the proxy are ready; ended before them.
  std::optional<RunningClient> client_;
  std::shared_ptr<testing::ServiceConn> conn_;
};

// `size` bytes from a fixed seed: the same body every run.
std::string RandomBytes(std::size_t size);

double MiB(long kib);

}  // namespace vesperil::bench
