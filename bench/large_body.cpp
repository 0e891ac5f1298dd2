// A large binary answer through the real binary: the origin sends 64 MiB of
// random bytes as application/octet-stream, the client relays them base64-encoded
// in one message, and the stand-in service checks that they decode to what the
// origin sent. Prints the relay time and the client's peak resident memory as a
// multiple of the body.
//
// Usage: bench_large_body [path to vesperil]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/base64.hpp"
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

constexpr std::size_t kBodySize = std::size_t{64} << 20;
constexpr auto kRelayBound = 60s;
constexpr double kTargetMultiple = 2.5;

constexpr std::string_view kRegistration =
    R"({"type":"tunnel_registered","payload":{"tunnel_id":"t","url":"https://b.example"}})";
constexpr std::string_view kRequest = R"({"type":"http_request","request_id":"big",)"
                                      R"("payload":{"method":"GET","path":"/big","headers":{}}})";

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

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 random(20240611);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      bytes[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return bytes;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

int Run(const std::string& binary) {
  const std::string body = RandomBytes(kBodySize);

  vt::TestCa ca;
  vt::FakeTunnelService::Options service_options;
  service_options.tls = &ca;
  vt::FakeTunnelService service(service_options);
  service.SetOnAccept([](vt::ServiceConn& conn) { conn.SendText(kRegistration); });
  vt::ConnectProxy proxy;
  proxy.RouteAllTo(service.port());
  vt::OriginServer origin([&body](const vt::OriginRequest&) {
    return vt::OriginResponse::Text(body, {{"Content-Type", "application/octet-stream"}});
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

  const std::size_t frames_before = conn->Frames().size();
  const auto start = Clock::now();
  conn->SendText(kRequest);
  const auto deadline = start + kRelayBound;
  // The first frame of the answer splits the relay in two: fetching and encoding
  // the body, then writing it and the service taking it in. (A heartbeat's frame
  // is a few bytes; the answer's first is full.)
  auto answer_started = [&] {
    const auto frames = conn->Frames();
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(frames_before), frames.end(),
                       [](const vt::Frame& frame) { return frame.size > 64; });
  };
  while (!answer_started() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const auto first_frame = Clock::now();
  std::optional<vesperil::protocol::Message> answer;
  auto relayed = first_frame;
  while (!answer && Clock::now() < deadline) {
    auto text = conn->NextMessage(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!text) break;
    relayed = Clock::now();
    auto message = vesperil::protocol::DecodeMessage(*text);
    if (message && message->Type == "http_response") answer = std::move(*message);
  }
  const auto after = ReadUsage(*pid);
  if (!answer || !after) {
    std::fprintf(stderr, "no answer within %lld s\n%s", static_cast<long long>(kRelayBound.count()),
                 client.Stderr().c_str());
    return 1;
  }

  std::string problem;
  std::size_t wire_size = answer->Payload.size();
  auto payload = vesperil::protocol::DecodeHTTPResponsePayload(answer->Payload);
  if (!payload) {
    problem = "payload does not decode: " + payload.error().message();
  } else if (answer->RequestID != "big" || payload->StatusCode != 200 ||
             payload->BodyEncoding != "base64") {
    problem = "wrong id, status or encoding";
  } else if (auto decoded = vesperil::platform::Base64Decode(payload->Body); !decoded) {
    problem = "body is not base64: " + decoded.error().message();
  } else if (*decoded != body) {
    problem = "decoded body differs from what the origin sent";
  }

  const double body_kib = static_cast<double>(kBodySize) / 1024.0;
  const auto seconds_of = [](Clock::duration d) {
    return std::chrono::duration<double>(d).count();
  };
  const double seconds = seconds_of(relayed - start);
  std::printf("large_body: one %zu MiB binary answer, base64 on the wire\n", kBodySize >> 20);
  std::printf("  body intact             %s\n", problem.empty() ? "yes" : problem.c_str());
  std::printf("  relay time              %.2f s (%.0f MB/s of body, %.1f MiB payload)\n", seconds,
              static_cast<double>(kBodySize) / seconds / 1e6,
              static_cast<double>(wire_size) / (1 << 20));
  std::printf("    first frame after     %.2f s, then the message took %.2f s\n",
              seconds_of(first_frame - start), seconds_of(relayed - first_frame));
  std::printf("  client CPU              %.2f s\n", after->cpu_seconds - idle->cpu_seconds);
  std::printf("  RSS idle                %.1f MiB\n", MiB(idle->rss_kib));
  std::printf("  VmHWM                   %.1f MiB = %.2fx the body (target <= %.1fx)\n",
              MiB(after->hwm_kib), static_cast<double>(after->hwm_kib) / body_kib, kTargetMultiple);
  std::printf("  VmHWM - idle RSS        %.1f MiB = %.2fx the body\n",
              MiB(after->hwm_kib - idle->rss_kib),
              static_cast<double>(after->hwm_kib - idle->rss_kib) / body_kib);
  std::printf("  RSS after the relay     %.1f MiB\n", MiB(after->rss_kib));
  return problem.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 1 ? argv[1] : VESPERIL_BINARY); }
