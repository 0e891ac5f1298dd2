// Thousands of requests in flight at once: the real binary relays 5,000 requests
// to an origin that holds every answer for a second, so all of them are open
// together. Prints whether each was answered correctly, the wall time of the
// batch, the client's threads, and its resident memory idle and at the peak, as a
// figure per request in flight.
//
// Usage: bench_inflight [path to vesperil]

#include <sys/resource.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/support/bench_harness.hpp"
#include "internal/protocol/messages.hpp"
#include "tests/support/origin_server.hpp"

namespace {

namespace vb = vesperil::bench;
namespace vt = vesperil::testing;
using vb::Clock;
using vb::MiB;
using vb::ReadUsage;
using vb::Usage;
using namespace std::chrono_literals;

constexpr int kRequests = 5000;
constexpr auto kHold = 1s;
constexpr auto kBatchBound = 60s;
constexpr double kTargetKiBPerRequest = 64;

constexpr std::string_view kDropLine = "Write channel full, dropping response";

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

  auto rig = vb::TunnelRig::Start(binary, [](const vt::OriginRequest& request) {
    auto response =
        vt::OriginResponse::Text(Body(request.target), {{"Content-Type", "text/plain"}});
    response.delay = kHold;
    return response;
  });
  if (!rig) return 1;
  auto& conn = rig->conn();
  auto& origin = rig->origin();
  auto& client = rig->client();
  const pid_t pid = client.pid();
  const auto idle = ReadUsage(pid);
  if (!idle) return 1;

  // Sampled all through the batch: the peak resident size, and the threads once
  // every request has reached the origin, that is, while all are in flight.
  std::atomic<bool> sampling{true};
  Usage peak = *idle;
  long threads_in_flight = 0;
  std::jthread sampler([&] {
    while (sampling) {
      if (auto now = ReadUsage(pid)) {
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
  for (const auto& request : requests) conn.SendText(request);
  const auto sent = Clock::now();

  // An answer the client drops for a full outbound queue is logged, never sent:
  // the batch is over once every request is answered or known to be dropped.
  int correct = 0, wrong = 0;
  std::size_t dropped = 0;
  auto last_answer = start;
  const auto deadline = start + kBatchBound;
  while (correct + wrong + static_cast<int>(dropped) < kRequests && Clock::now() < deadline) {
    auto text = conn.NextMessage(100ms);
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
  const auto after = ReadUsage(pid);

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
