// How promptly the real binary answers the service's pings while it relays large
// answers: the origin serves 1 MiB binary bodies, four requests stay outstanding
// all the time, and the stand-in service sends a ping every 50 ms and times each
// pong. The same pings without load give the baseline. Prints p50, p99 and max of
// both, and the throughput of the answers.
//
// Usage: bench_pong_latency [path to vesperil]

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/bench_harness.hpp"
#include "internal/platform/base64.hpp"
#include "internal/protocol/messages.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/tunnel_service.hpp"

namespace {

namespace vb = vesperil::bench;
namespace vt = vesperil::testing;
using vb::Clock;
using vb::RandomBytes;
using vb::ReadUsage;
using namespace std::chrono_literals;

constexpr std::size_t kAnswerSize = std::size_t{1} << 20;
constexpr int kOutstanding = 4;
constexpr auto kPingEvery = 50ms;
constexpr auto kQuietPhase = 3s;
constexpr auto kLoadPhase = 10s;
constexpr auto kDrainBound = 20s;

constexpr std::string_view kPing = R"({"type":"ping"})";

std::string RequestMessage(int i) {
  return R"({"type":"http_request","request_id":"q)" + std::to_string(i) +
         R"(","payload":{"method":"GET","path":"/q)" + std::to_string(i) + R"(","headers":{}}})";
}

enum Phase { kQuiet, kLoaded, kPhases };

// The service's side of the run: pings timed against their pongs, answers
// checked, and a new request sent for each answer while the load lasts.
class Service {
 public:
  Service(vt::ServiceConn& conn, std::string expected_body)
      : conn_(conn), expected_body_(std::move(expected_body)) {}

  void Ping(Phase phase) {
    {
      std::lock_guard lock(mutex_);
      awaiting_.push_back({Clock::now(), phase, answers.load()});
    }
    conn_.SendText(kPing);
  }

  void StartLoad() {
    loading_ = true;
    for (int i = 0; i < kOutstanding; ++i) SendRequest();
  }
  void StopLoad() { loading_ = false; }

  // Reads the client's messages until `running` is off and every ping and request
  // is answered, or until `deadline`; tells whether everything was answered.
  bool ReceiveUntilSettled(Clock::time_point deadline, const std::atomic<bool>& running) {
    while (Clock::now() < deadline) {
      if (!running && Settled()) return true;
      auto text = conn_.NextMessage(10ms);
      if (!text) continue;
      // Timed as it comes off the connection, before any checking.
      const auto arrived = Clock::now();
      auto message = vesperil::protocol::DecodeMessage(*text);
      if (!message) {
        ++wrong_;
      } else if (message->Type == "pong") {
        OnPong(arrived);
      } else if (message->Type == "http_response") {
        OnAnswer(*message, arrived);
      } else if (message->Type != "ping") {  // the client's own heartbeat
        ++wrong_;
      }
    }
    return Settled();
  }

  // Figures, for reading once the receiving has ended.
  std::vector<double> delays_ms[kPhases];
  // How many answers reached the service between a ping and its pong: the pong
  // goes out after the answers queued before it, each written whole.
  std::vector<int> answers_ahead[kPhases];
  std::atomic<int> answers{0};
  int answers_under_load = 0;  // arrived while the load ran
  Clock::time_point last_loaded_answer{};

  int wrong() const { return wrong_; }
  int unanswered_pings() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(awaiting_.size());
  }
  int outstanding() const { return outstanding_; }

 private:
  struct SentPing {
    Clock::time_point at;
    Phase phase;
    int answers_before;
  };

  bool Settled() { return outstanding_ == 0 && unanswered_pings() == 0; }

  void SendRequest() {
    ++outstanding_;
    conn_.SendText(RequestMessage(next_id_.fetch_add(1)));
  }

  // Pongs carry nothing to pair them by; the client answers pings in order.
  void OnPong(Clock::time_point arrived) {
    std::lock_guard lock(mutex_);
    if (awaiting_.empty()) {
      ++wrong_;
      return;
    }
    const SentPing ping = awaiting_.front();
    awaiting_.pop_front();
    delays_ms[ping.phase].push_back(
        std::chrono::duration<double, std::milli>(arrived - ping.at).count());
    answers_ahead[ping.phase].push_back(answers - ping.answers_before);
  }

  void OnAnswer(const vesperil::protocol::Message& message, Clock::time_point arrived) {
    --outstanding_;
    ++answers;
    if (loading_) {
      ++answers_under_load;
      last_loaded_answer = arrived;
      SendRequest();
    }
    auto payload = vesperil::protocol::DecodeHTTPResponsePayload(message.Payload);
    if (!payload || payload->StatusCode != 200 || payload->BodyEncoding != "base64" ||
        payload->Body != expected_body_) {
      ++wrong_;
    }
  }

  vt::ServiceConn& conn_;
  const std::string expected_body_;
  std::mutex mutex_;
  std::deque<SentPing> awaiting_;
  std::atomic<bool> loading_{false};
  std::atomic<int> outstanding_{0};
  std::atomic<int> next_id_{0};  // the load starts on the main thread
  int wrong_ = 0;
};

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
};

// Nearest-rank percentiles.
Summary Summarize(std::vector<double> delays) {
  if (delays.empty()) return {};
  std::sort(delays.begin(), delays.end());
  auto rank = [&](double p) {
    auto index = static_cast<std::size_t>(p * static_cast<double>(delays.size()) + 0.999999);
    return delays[std::clamp<std::size_t>(index, 1, delays.size()) - 1];
  };
  return {rank(0.50), rank(0.99), delays.back()};
}

void SendPings(Service& service, Phase phase, Clock::duration length) {
  const auto end = Clock::now() + length;
  for (auto next = Clock::now(); next < end; next += kPingEvery) {
    std::this_thread::sleep_until(next);
    service.Ping(phase);
  }
}

int Run(const std::string& binary) {
  const std::string body = RandomBytes(kAnswerSize);

  auto rig = vb::TunnelRig::Start(binary, [&body](const vt::OriginRequest&) {
    return vt::OriginResponse::Text(body, {{"Content-Type", "application/octet-stream"}});
  });
  if (!rig) return 1;
  const pid_t pid = rig->client().pid();

  Service service(rig->conn(), vesperil::platform::Base64Encode(body));
  std::atomic<bool> running{true};
  bool settled = false;
  std::jthread receiver([&] {
    // The bound covers both phases and the drain after them.
    settled =
        service.ReceiveUntilSettled(Clock::now() + kQuietPhase + kLoadPhase + kDrainBound, running);
  });

  SendPings(service, kQuiet, kQuietPhase);
  const auto load_start = Clock::now();
  const auto usage_before = ReadUsage(pid);
  service.StartLoad();
  SendPings(service, kLoaded, kLoadPhase);
  service.StopLoad();
  const auto load_end = Clock::now();
  const auto usage_after = ReadUsage(pid);
  running = false;
  receiver.join();

  const Summary quiet = Summarize(service.delays_ms[kQuiet]);
  const Summary loaded = Summarize(service.delays_ms[kLoaded]);
  const double load_seconds =
      std::chrono::duration<double>(service.last_loaded_answer - load_start).count();
  const double throughput =
      service.answers_under_load == 0
          ? 0
          : static_cast<double>(service.answers_under_load) * kAnswerSize / load_seconds / 1e6;

  std::printf(
      "pong_latency: ping every %lld ms; load = %d requests of %zu KiB binary outstanding\n",
      static_cast<long long>(kPingEvery.count()), kOutstanding, kAnswerSize >> 10);
  std::printf("  no load    %4zu pings  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              service.delays_ms[kQuiet].size(), quiet.p50, quiet.p99, quiet.max);
  std::printf("  under load %4zu pings  p50 %6.2f ms  p99 %6.2f ms  max %6.2f ms\n",
              service.delays_ms[kLoaded].size(), loaded.p50, loaded.p99, loaded.max);
  std::printf("  answers    %d under load in %.2f s = %.1f MB/s of body (%d in all)\n",
              service.answers_under_load, load_seconds, throughput, service.answers.load());
  const auto& ahead = service.answers_ahead[kLoaded];
  std::printf("  pong behind %.1f answers on average, %d at most\n",
              ahead.empty() ? 0.0
                            : static_cast<double>(std::accumulate(ahead.begin(), ahead.end(), 0)) /
                                  static_cast<double>(ahead.size()),
              ahead.empty() ? 0 : *std::max_element(ahead.begin(), ahead.end()));
  if (usage_before && usage_after) {
    std::printf("  client CPU %.0f%% of a core under load\n",
                100 * (usage_after->cpu_seconds - usage_before->cpu_seconds) /
                    std::chrono::duration<double>(load_end - load_start).count());
  }
  std::printf("  problems   %d wrong, %d pings and %d requests unanswered\n", service.wrong(),
              service.unanswered_pings(), service.outstanding());
  return settled && service.wrong() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc > 1 ? argv[1] : VESPERIL_BINARY); }
