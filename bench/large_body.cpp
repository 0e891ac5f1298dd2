// A large binary answer through the real binary: the origin sends 64 MiB of
// random bytes as application/octet-stream, the client relays them base64-encoded
// in one message, and the stand-in service checks that they decode to what the
// origin sent. Prints the relay time and the client's peak resident memory as a
// multiple of the body.
//
// Usage: bench_large_body [path to vesperil]

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bench/support/bench_harness.hpp"
#include "internal/platform/base64.hpp"
#include "internal/protocol/messages.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/tunnel_service.hpp"

namespace {

namespace vb = vesperil::bench;
namespace vt = vesperil::testing;
using vb::Clock;
using vb::MiB;
using vb::RandomBytes;
using vb::ReadUsage;
using namespace std::chrono_literals;

constexpr std::size_t kBodySize = std::size_t{64} << 20;
constexpr auto kRelayBound = 60s;
constexpr double kTargetMultiple = 2.5;

constexpr std::string_view kRequest = R"({"type":"http_request","request_id":"big",)"
                                      R"("payload":{"method":"GET","path":"/big","headers":{}}})";

int Run(const std::string& binary) {
  const std::string body = RandomBytes(kBodySize);

  auto rig = vb::TunnelRig::Start(binary, [&body](const vt::OriginRequest&) {
    return vt::OriginResponse::Text(body, {{"Content-Type", "application/octet-stream"}});
  });
  if (!rig) return 1;
  auto& conn = rig->conn();
  auto& client = rig->client();
  const pid_t pid = client.pid();
  const auto idle = ReadUsage(pid);
  if (!idle) return 1;

  const std::size_t frames_before = conn.Frames().size();
  const auto start = Clock::now();
  conn.SendText(kRequest);
  const auto deadline = start + kRelayBound;
  // The first frame of the answer splits the relay in two: fetching and encoding
  // the body, then writing it and the service taking it in. (A heartbeat's frame
  // is a few bytes; the answer's first is full.)
  auto answer_started = [&] {
    const auto frames = conn.Frames();
    return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(frames_before), frames.end(),
                       [](const vt::Frame& frame) { return frame.size > 64; });
  };
  while (!answer_started() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  const auto first_frame = Clock::now();
  std::optional<vesperil::protocol::Message> answer;
  auto relayed = first_frame;
  while (!answer && Clock::now() < deadline) {
    auto text = conn.NextMessage(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!text) break;
    relayed = Clock::now();
    auto message = vesperil::protocol::DecodeMessage(*text);
    if (message && message->Type == "http_response") answer = std::move(*message);
  }
  const auto after = ReadUsage(pid);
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
