// Thousands of requests in flight at once: the real binary relays 5,000 requests
// to an origin that holds every answer for a second, so all of them are open
// together. Prints whether each was answered correctly, the wall time of the
// batch, the client's threads, and its resident memory idle and at the peak, as a
// figure per request in flight.
//
// Usage: bench_inflight [path to vesperil]

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "internal/protocol/messages.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tunnel_service.hpp"

namespace {

namespace vt = vesperil::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRequests = 5000;
constexpr auto kHold = 1s;
constexpr auto kBatchBound = 60s;
constexpr double kTargetKiBPerRequest = 64;

constexpr std::string_view kDropLine = "Write channel full, dropping response";
constexpr std::string_view kRegistration =
    R"({"type":"tunnel_registered","payload":{"tunnel_id":"t","url":"https://b.example"}})";

// The fields of /proc/<pid>/stat from the third (the state) on: the command
// before them may hold blanks and parentheses.
std::vector<std::string> StatFields(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text;
  std::getline(stat, text);
  const auto end = text.rfind(')');
  std::vector<std::string> fields;
  if (end == std::string::npos) return fields;
  std::istringstream rest(text.substr(end + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// The client's figures as the kernel keeps them.
struct Usage {
  long rss_kib = 0;
  long hwm_kib = 0;
  long threads = 0;
  double cpu_seconds = 0;  // user and system time so far
};

std::optional<Usage> ReadUsage(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  const auto stat = StatFields(dir / "stat");
  if (!status || stat.size() < 13) return std::nullopt;
  Usage usage;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") usage.rss_kib = value;
    if (key == "VmHWM:") usage.hwm_kib = value;
    if (key == "Threads:") usage.threads = value;
  }
  // utime and stime, the 14th and 15th fields, in clock ticks.
  usage.cpu_seconds = static_cast<double>(std::stol(stat[11]) + std::stol(stat[12])) /
                      static_cast<double>(sysconf(_SC_CLK_TCK));
  return usage;
}

// ChildProcess keeps the child's id to itself; the client is our one child that
// runs the binary.
std::optional<pid_t> FindClient(const std::string& binary) {
  const auto image = std::filesystem::canonical(binary);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = StatFields(entry.path() / "stat");
    std::error_code ec;
    if (stat.size() > 1 && stat[1] == std::to_string(getpid()) &&
        std::filesystem::read_symlink(entry.path() / "exe", ec) == image) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The real binary with its output read all along on a thread of its own: it logs
// a line per request, and a full pipe would stall its event loop.
class RunningClient {
 public:
  RunningClient(const std::string& binary, std::uint16_t local_port,
                std::map<std::string, std::string> env)
      : child_(binary, {std::to_string(local_port)}, std::move(env)),
        reader_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            {
              std::lock_guard lock(mutex_);
              (void)child_.Stderr();  // reads whatever either stream holds
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}

  ~RunningClient() {
    reader_.request_stop();
    reader_.join();
    child_.Signal(SIGTERM);
    (void)child_.Wait(5s);
  }

  bool WaitForStdout(const std::string& needle, Clock::duration bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (child_.Stdout().find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::string Stderr() {
    std::lock_guard lock(mutex_);
    return child_.Stderr();
  }

 private:
  std::mutex mutex_;
  vt::ChildProcess child_;
  std::jthread reader_;
};

std::size_t CountLines(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// Request i asks for "/ri" under the id "ri"; the origin answers "ok /ri".
std::string Body(std::string_view path) {
  std::string body = "ok ";
  body.append(path);
  return body;
}

std::string Id(int i) {
  std::string id = "r";
  id.append(std::to_string(i));
  return id;
}

std::string RequestMessage(int i) {
  const std::string id = Id(i);
  return R"({"type":"http_request","request_id":")" + id +
         R"(","payload":{"method":"GET","path":"/)" + id + R"(","headers":{}}})";
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

int Run(const std::string& binary) {
  // The origin holds a descriptor per request in this process too.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kRequests + 100) {
    std::fprintf(stderr, "hard RLIMIT_NOFILE %lu is too low for %d requests\n",
                 static_cast<unsigned long>(files.rlim_max), kRequests);
    return 1;
  }

  vt::TestCa ca;
  vt::FakeTunnelService::Options service_options;
  service_options.tls = &ca;
  vt::FakeTunnelService service(service_options);
  service.SetOnAccept([](vt::ServiceConn& conn) { conn.SendText(kRegistration); });
  vt::ConnectProxy proxy;
  proxy.RouteAllTo(service.port());
  vt::OriginServer origin([](const vt::OriginRequest& request) {
    auto response =
        vt::OriginResponse::Text(Body(request.target), {{"Content-Type", "text/plain"}});
    response.delay = kHold;
    return response;
  });

  RunningClient client(binary, origin.port(),
                       {{"HTTPS_PROXY", proxy.url()},
                        {"https_proxy", proxy.url()},
                        {"NO_PROXY", ""},
                        {"no_proxy", ""},
                        {"SSL_CERT_FILE", ca.ca_file()}});
  auto conn = service.Accept(20s);
  if (!conn || !client.WaitForStdout("Tunnel established!", 20s)) {
    std::fprintf(stderr, "the client did not register\n%s", client.Stderr().c_str());
    return 1;
  }
  auto pid = FindClient(binary);
  if (!pid) {
    std::fprintf(stderr, "cannot find the client's process\n");
    return 1;
  }
  // Let start-up work (the update check, which fails here) finish before the
  // idle figure is taken.
  std::this_thread::sleep_for(1s);
  const auto idle = ReadUsage(*pid);
  if (!idle) return 1;

  // Sampled all through the batch: the peak resident size, and the threads once
  // every request has reached the origin, that is, while all are in flight.
  std::atomic<bool> sampling{true};
  Usage peak = *idle;
  long threads_in_flight = 0;
  std::jthread sampler([&] {
    while (sampling) {
      if (auto now = ReadUsage(*pid)) {
        peak.rss_kib = std::max(peak.rss_kib, now->rss_kib);
        peak.threads = std::max(peak.threads, now->threads);
        if (threads_in_flight == 0 && origin.request_count() == kRequests) {
          threads_in_flight = now->threads;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<std::string> requests;
  requests.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) requests.push_back(RequestMessage(i));
  std::unordered_set<std::string> pending;
  for (int i = 0; i < kRequests; ++i) pending.insert(Id(i));

  const auto start = Clock::now();
  for (const auto& request : requests) conn->SendText(request);
  const auto sent = Clock::now();

  // An answer the client drops for a full outbound queue is logged, never sent:
  // the batch is over once every request is answered or known to be dropped.
  int correct = 0, wrong = 0;
  std::size_t dropped = 0;
  auto last_answer = start;
  const auto deadline = start + kBatchBound;
  while (correct + wrong + static_cast<int>(dropped) < kRequests && Clock::now() < deadline) {
    auto text = conn->NextMessage(100ms);
    if (!text) {
      dropped = CountLines(client.Stderr(), kDropLine);
      continue;
    }
    auto message = vesperil::protocol::DecodeMessage(*text);
    if (!message || message->Type != "http_response") {
      if (!message || message->Type != "ping") ++wrong;  // heartbeats are expected
      continue;
    }
    auto payload = vesperil::protocol::DecodeHTTPResponsePayload(message->Payload);
    const bool ok = payload && pending.erase(message->RequestID) == 1 &&
                    payload->StatusCode == 200 && payload->BodyEncoding.empty() &&
                    payload->Body == Body("/") + message->RequestID;
    ++(ok ? correct : wrong);
    last_answer = Clock::now();
  }
  const auto finished = Clock::now();
  sampling = false;
  sampler.join();
  const auto after = ReadUsage(*pid);

  const std::string log = client.Stderr();
  const long peak_kib = std::max(peak.rss_kib, after ? after->hwm_kib : 0);
  const double per_request_kib = static_cast<double>(peak_kib - idle->rss_kib) / kRequests;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

  std::printf("inflight: %d requests, each answer held %.1f s by the origin\n", kRequests,
              seconds(kHold));
  std::printf("  answered correctly      %d / %d (wrong %d, missing %zu)\n", correct, kRequests,
              wrong, pending.size());
  std::printf("  dropped (queue full)    %zu\n", CountLines(log, kDropLine));
  std::printf("  wall time               %.2f s (sending took %.3f s, last answer at %.2f s)\n",
              seconds(finished - start), seconds(sent - start), seconds(last_answer - start));
  std::printf("  origin connections      %zu\n", origin.connection_count());
  std::printf("  client CPU              %.2f s\n",
              after ? after->cpu_seconds - idle->cpu_seconds : 0);
  std::printf("  threads                 %ld idle, %ld in flight, %ld at most\n", idle->threads,
              threads_in_flight, peak.threads);
  std::printf("  RSS idle                %.1f MiB\n", MiB(idle->rss_kib));
  std::printf("  RSS peak                %.1f MiB (VmHWM %.1f MiB)\n", MiB(peak_kib),
              MiB(after ? after->hwm_kib : 0));
  std::printf("  RSS after the batch     %.1f MiB\n", MiB(after ? after->rss_kib : 0));
  std::printf("  per request in flight   %.1f KiB (target < %.0f KiB)\n", per_request_kib,
              kTargetKiBPerRequest);
  std::printf("  RLIMIT_NOFILE hard      %lu\n", static_cast<unsigned long>(files.rlim_max));
  return correct == kRequests ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 1 ? argv[1] : VESPERIL_BINARY); }
