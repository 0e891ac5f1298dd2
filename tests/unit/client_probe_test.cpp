// The health probe: its address, its schedule on the grid of its start, and its
// silence.

#include "tests/support/client_harness.hpp"

#include <gmock/gmock.h>

namespace vesperil::testing {
namespace {

using namespace std::chrono_literals;

class ProbeTest : public ClientHarness {};

TEST_F(ProbeTest, FirstAfterTheDelayThenOnTheGridOfItsStart) {
  auto options = DefaultOptions();
  options.timing.probe_first_delay = 200ms;
  options.timing.probe_interval = 600ms;
  MakeClient("http://127.0.0.1:" + std::to_string(service_.port()) + "/ignored/path?q=1", {},
             options);
  auto start = std::chrono::steady_clock::now();
  auto conn = ConnectAndRun();
  // A reconnection in between shifts nothing.
  RunUntil([] { return false; }, 300ms);
  conn->Drop();
  ASSERT_NE(AcceptNext(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return service_.PlainRequests().size() >= 3; }, 5s));

  auto probes = service_.PlainRequests();
  for (const auto& probe : probes) {
    EXPECT_EQ(probe.target, "/health");
  }
  auto first = probes[0].at - start, second = probes[1].at - start, third = probes[2].at - start;
  EXPECT_GE(first, 200ms);
  // On the grid laid at the task's start: the second comes one interval after the
  // start, not one interval after the first probe.
  EXPECT_GE(second, 600ms);
  EXPECT_LT(second - first, 600ms);
  EXPECT_GE(third, 1200ms);
  // Failed probes (the service answers 404) are never logged.
  for (const auto& line : output_.LogLines()) EXPECT_EQ(line.find("health"), std::string::npos);
}

TEST_F(ProbeTest, OffersCompressionAndSendsNoBody) {
  auto options = DefaultOptions();
  options.timing.probe_first_delay = 10ms;
  MakeClient({}, {}, options);
  ConnectAndRun();
  ASSERT_TRUE(RunUntil([&] { return !service_.PlainRequests().empty(); }));
  auto probe = service_.PlainRequests()[0];
  std::map<std::string, std::string> headers;
  for (auto [name, value] : probe.headers) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[name] = value;
  }
  EXPECT_THAT(headers["accept-encoding"], ::testing::HasSubstr("gzip"));
  EXPECT_EQ(headers.count("content-length"), 0u);
  EXPECT_EQ(headers["host"], "127.0.0.1:" + std::to_string(service_.port()));
}

TEST_F(ProbeTest, NoProbeAfterShutdown) {
  auto options = DefaultOptions();
  options.timing.probe_first_delay = 100ms;
  MakeClient({}, {}, options);
  ConnectAndRun();
  client_->Shutdown();
  RunUntil([] { return false; }, 400ms);
  EXPECT_TRUE(service_.PlainRequests().empty());
}

}  // namespace
}  // namespace vesperil::testing
