// Supervision: reconnection series and their log lines, shutdown wherever it meets
// Run, signals.

#include "internal/protocol/messages.hpp"
#include "tests/support/client_harness.hpp"
#include "tests/support/origin_server.hpp"

#include <gmock/gmock.h>

#include <csignal>

namespace vesperil::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Tests supervision inside Run. After a connection is lost, the client logs Connection lost,
// retries in series with doubling pauses, and registers anew with a fresh writer and heartbeat.
// The RunTest helpers give the expected Connecting line for the harness service and count exact
// matches of one log line. Further tests check that Shutdown ends Run while connected, during a
// pause between attempts, and during a registration read. Others check that answers made while
// disconnected go out after the next registration, and that SIGTERM starts exactly one shutdown
// once signal handling is enabled.
class RunTest : public ClientHarness {
 protected:
  std::string Connecting() const {
    return "Connecting to ws://127.0.0.1:" + std::to_string(service_.port()) + "/ws/connect...";
  }
  size_t CountLog(const std::string& line) const {
    auto lines = output_.LogLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
};

// With the service gone, the series runs its ten attempts with the doubling pauses
// (scaled here to 1 ms .. 8 ms), then goes round on the dead connection and starts
// over, for ever.
TEST_F(RunTest, ReconnectLadderNeverGivesUp) {
  auto conn = ConnectAndRun();
  // Every further opening ends before its registration.
  service_.SetOnAccept([](ServiceConn& c) { c.Drop(); });
  conn->Drop();
  // Three losses mean the whole second series has been logged, since each series ends in a loss.
  ASSERT_TRUE(RunUntil([&] { return CountLog("Connection lost. Reconnecting...") >= 3; }));

  auto lines = output_.LogLines();
  // From the first loss to the start of the third series.
  auto first = std::find(lines.begin(), lines.end(), "Connection lost. Reconnecting...");
  ASSERT_NE(first, lines.end());
  const std::string eof = "websocket: close 1006 (abnormal closure): unexpected EOF";
  // Attempt n pauses 1ms doubled n-1 times, capped at 8ms: 1, 2, 4, then 8 for attempts 4 through
  // 10.
  const char* pauses[] = {"1ms", "2ms", "4ms", "8ms", "8ms", "8ms", "8ms", "8ms", "8ms", "8ms"};
  std::vector<std::string> series;
  for (int n = 1; n <= 10; ++n) {
    series.push_back(Connecting());
    // Each failed attempt logs its number, the registration error and the pause before the next
    // attempt.
    series.push_back("Reconnect attempt " + std::to_string(n) +
                     " failed: failed to read registration message: " + eof + " (retry in " +
                     pauses[n - 1] + ")");
  }
  std::vector<std::string> expected = {"Connection lost. Reconnecting..."};
  expected.insert(expected.end(), series.begin(), series.end());
  // The dead connection is read again: its failure is the last attempt's, logged again.
  expected.push_back("Connection error: " + eof);
  expected.push_back("Connection lost. Reconnecting...");
  expected.insert(expected.end(), series.begin(), series.end());
  expected.push_back("Connection error: " + eof);
  expected.push_back("Connection lost. Reconnecting...");
  // The log must already hold both series and the start of the third before the slice is taken.
  ASSERT_GE(lines.end() - first, static_cast<long>(expected.size()));
  EXPECT_THAT(std::vector<std::string>(first, first + static_cast<long>(expected.size())),
              ElementsAreArray(expected));
  // Run is still running after two full series.
  EXPECT_FALSE(RunFinished());
}

TEST_F(RunTest, RefusedReconnectionsNameTheCause) {
  auto conn = ConnectAndRun();
  // Reset aborts each new connection, so attempts fail with a network-level cause.
  service_.SetOnAccept([](ServiceConn& c) { c.Reset(); });
  // Even a normal close from the service starts a reconnection series.
  conn->SendClose(1000);
  ASSERT_TRUE(RunUntil([&] { return CountLog("Connection lost. Reconnecting...") >= 2; }));
  auto lines = output_.LogLines();
  auto attempt = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("Reconnect attempt 1 ");
  });
  ASSERT_NE(attempt, lines.end());
  EXPECT_THAT(*attempt,
              MatchesRegex("Reconnect attempt 1 failed: failed to [a-z ]+: .+ \\(retry in 1ms\\)"));
}

TEST_F(RunTest, ReconnectionRegistersAgainWithAFreshWriterAndHeartbeat) {
  auto options = DefaultOptions();
  options.timing.ping_interval = 100ms;
  MakeClient({}, {}, options);
  auto conn = ConnectAndRun();
  service_.SetOnAccept(
      [](ServiceConn& c) { c.SendText(Registration("t-2", "https://two.example")); });
  conn->SendClose(1001);
  auto next = AcceptNext();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(WaitForLog("Reconnected successfully!"));
  // The banner is printed again with the new registration's values.
  EXPECT_THAT(output_.Out(), HasSubstr("  Tunnel ID:  t-2\n  Public URL: https://two.example\n"));
  // The new writer answers pings, the new heartbeat pings.
  next->SendText(R"({"type":"ping"})");
  EXPECT_EQ(NextMessage(*next), "{\"type\":\"pong\"}\n");
  // After the pong, the next message is a ping from the new heartbeat, whose timer runs on the new
  // connection.
  EXPECT_EQ(NextMessage(*next), "{\"type\":\"ping\"}\n");
}

TEST_F(RunTest, ShutdownWhileConnected) {
  auto conn = ConnectAndRun();
  client_->Shutdown();
  ASSERT_TRUE(RunUntil([&] { return RunFinished(); }, 1s));
  EXPECT_TRUE(conn->Closed());
  // Shutdown is not treated as a loss, so no reconnection is logged.
  EXPECT_EQ(CountLog("Connection lost. Reconnecting..."), 0u);
}

TEST_F(RunTest, ShutdownDuringAPauseTakesEffectWhenThePauseEnds) {
  auto options = DefaultOptions();
  // With equal initial and maximum values, every pause lasts exactly 300ms.
  options.timing.backoff_initial = 300ms;
  options.timing.backoff_max = 300ms;
  MakeClient({}, {}, options);
  auto conn = ConnectAndRun();
  service_.SetOnAccept([](ServiceConn& c) { c.Drop(); });
  conn->Drop();
  ASSERT_TRUE(RunUntil([&] {
    auto lines = output_.LogLines();
    return !lines.empty() && lines.back().starts_with("Reconnect attempt 1 failed");
  }));
  auto signalled = std::chrono::steady_clock::now();
  client_->Shutdown();
  ASSERT_TRUE(RunUntil([&] { return RunFinished(); }, 2s));
  // At least 200ms pass after Shutdown, so Run waits out the pause rather than cutting it short.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 200ms);
  auto lines = output_.LogLines();
  // No further attempt follows once the pause ends.
  EXPECT_THAT(lines.back(), StartsWith("Reconnect attempt 1 failed"));
}

TEST_F(RunTest, ShutdownCutsARegistrationRead) {
  auto conn = ConnectAndRun();
  service_.SetOnAccept([](ServiceConn&) {});  // upgrade, then silence
  conn->Drop();
  auto silent = AcceptNext();
  ASSERT_NE(silent, nullptr);
  // The short wait lets the client reach its registration read.
  RunUntil([] { return false; }, 50ms);
  client_->Shutdown();
  ASSERT_TRUE(RunUntil([&] { return RunFinished(); }, 1s));
  auto lines = output_.LogLines();
  // The cut read counts as a failed attempt 1 with its pause logged, and nothing comes after it.
  EXPECT_THAT(lines.back(),
              MatchesRegex("Reconnect attempt 1 failed: failed to read registration message: .+ "
                           "\\(retry in 1ms\\)"));
}

TEST_F(RunTest, AnswersQueuedWhileDisconnectedLeaveAfterRegistration) {
  OriginServer origin([](const OriginRequest& r) {
    // Each answer is delayed 100ms, so both are still pending when the connection drops.
    auto answer = OriginResponse::Delayed(r.target, 100ms);
    answer.headers = {{"Content-Type", "text/plain"}};
    return answer;
  });
  MakeClient({}, {}, DefaultOptions(), origin.port());
  auto conn = ConnectAndRun();
  service_.SetOnAccept([](ServiceConn&) {});  // the next opening waits for its registration
  conn->SendText(R"({"type":"http_request","request_id":"q1","payload":{"path":"/1"}})");
  conn->SendText(R"({"type":"http_request","request_id":"q2","payload":{"path":"/2"}})");
  ASSERT_TRUE(RunUntil([&] { return origin.request_count() == 2; }));
  conn->Drop();
  auto next = AcceptNext();
  ASSERT_NE(next, nullptr);
  // Both answers are made while the new connection still waits for its registration.
  RunUntil([] { return false; }, 500ms);
  // Only after this registration may the queued answers be sent.
  next->SendText(Registration());
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto text = NextMessage(*next);
    ASSERT_TRUE(text);
    auto msg = protocol::DecodeMessage(*text);
    ASSERT_TRUE(msg.ok());
    ids.push_back(msg->RequestID);
  }
  // Sorting makes the check independent of which answer finished first.
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAreArray({"q1", "q2"}));
}

TEST_F(RunTest, SignalsStartShutdownOnceRunHasTakenThemOver) {
  auto options = DefaultOptions();
  options.handle_signals = true;
  MakeClient({}, {}, options);
  auto conn = ConnectAndRun();
  // The short wait gives Run time to take over signal handling before the signal is raised.
  RunUntil([] { return false; }, 20ms);
  std::raise(SIGTERM);
  ASSERT_TRUE(RunUntil([&] { return RunFinished(); }, 2s));
  EXPECT_THAT(output_.Out(), ::testing::EndsWith("\nShutting down...\n"));
  std::raise(SIGINT);  // taken in and ignored while the client lives
  RunUntil([] { return false; }, 50ms);
  // The ignored SIGINT starts no reconnection.
  EXPECT_EQ(CountLog("Connection lost. Reconnecting..."), 0u);
  size_t shutting = 0;
  // Counting occurrences in stdout shows that SIGINT did not start a second shutdown.
  for (auto pos = output_.Out().find("Shutting down"); pos != std::string::npos;
       pos = output_.Out().find("Shutting down", pos + 1)) {
    ++shutting;
  }
  EXPECT_EQ(shutting, 1u);
}

}  // namespace
}  // namespace vesperil::testing
