// The real binary against a stand-in service reached the way a user's machine
// reaches the real one: through an HTTPS proxy, trusting a CA from SSL_CERT_FILE.

#include "tests/support/child_process.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tunnel_service.hpp"
#include "tests/support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace vesperil::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Sent first on every accepted connection; its tunnel id and URL are the ones kBannerFor3000
// expects.
const std::string kRegistration =
    R"({"type":"tunnel_registered","payload":{"tunnel_id":"t-42","url":"https://demo.example"}})";

class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      : service_(FakeTunnelService::Options{
            .tls = &ca_, .tls_names = {VESPERIL_SERVER_HOST, VESPERIL_UPDATE_HOST}}) {
    service_.SetOnAccept([](ServiceConn& conn) { conn.SendText(kRegistration); });
    // Every CONNECT goes to the service, whatever host it names.
    proxy_.RouteAllTo(service_.port());
  }

  // Until the client serves its connection, signals still act by default. A pong
  // comes from the connection's writer, which starts only after the signals have
  // been taken over, so it shows that a signal now means a clean shutdown.
  static void WaitUntilServing(ServiceConn& conn) {
    conn.SendText(R"({"type":"ping"})");
    // The pong carries no request_id and ends with the line feed of the wire form.
    EXPECT_EQ(conn.NextMessage(), "{\"type\":\"pong\"}\n");
  }

  // NO_PROXY is empty so no host bypasses the proxy; all other variables come from the test's own
  // environment.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    return std::make_unique<ChildProcess>(
        VESPERIL_BINARY, std::move(args),
        std::map<std::string, std::string>{
            {"HTTPS_PROXY", proxy_.url()}, {"SSL_CERT_FILE", ca_.ca_file()}, {"NO_PROXY", ""}});
  }

  // Members are built in this order, so ca_ exists before service_ takes its address.
  TestCa ca_;
  FakeTunnelService service_;
  ConnectProxy proxy_;
};

const std::string kBannerFor3000 =
    "\n"
    "Tunnel established!\n"
    "  Tunnel ID:  t-42\n"
    "  Public URL: https://demo.example\n"
    "  Forwarding: https://demo.example -> http://localhost:3000\n"
    "\n"
    "Press Ctrl+C to stop\n"
    "\n";

// Each signal gets a fresh child against the same service and proxy.
TEST_F(SessionTest, RegistersThroughTheProxyAndStopsCleanlyOnEachSignal) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto child = Start({"3000", "my app"});
    ASSERT_TRUE(child->WaitForStdout("Press Ctrl+C to stop\n\n", 10s)) << child->Stderr();
    auto conn = service_.Accept();
    ASSERT_NE(conn, nullptr);
    // The space in the tunnel name arrives as '+'.
    EXPECT_EQ(conn->request_target(), "/ws/connect?name=my+app");
    EXPECT_THAT(child->Stderr(), HasSubstr(" Connecting to wss://" VESPERIL_SERVER_HOST
                                           "/ws/connect?name=my+app...\n"));

    WaitUntilServing(*conn);
    child->Signal(signal);
    EXPECT_EQ(child->Wait(2s), 0);
    // "Shutting down..." follows the banner's closing blank line directly, with nothing printed
    // between.
    EXPECT_THAT(child->Stdout(), EndsWith(kBannerFor3000 + "\nShutting down...\n"));
    EXPECT_THAT(child->Stderr(), Not(HasSubstr("Connection lost")));
    // The service sees the client close the connection during its shutdown.
    EXPECT_TRUE(conn->Closed());
  }
  std::vector<std::string> targets;
  for (const auto& request : proxy_.Requests()) targets.push_back(request.target);
  // Checked across both runs: the proxy was asked for the tunnel host on port 443.
  EXPECT_THAT(targets, ::testing::Contains(VESPERIL_SERVER_HOST ":443"));
}

TEST_F(SessionTest, ASecondSignalDuringShutdownIsHarmless) {
  auto child = Start({"3000"});
  auto conn = service_.Accept();
  ASSERT_NE(conn, nullptr);
  WaitUntilServing(*conn);
  child->Signal(SIGINT);
  child->Signal(SIGINT);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(2s), 0);
  auto out = child->Stdout();
  // Equal first and last positions mean the line appears no more than once.
  EXPECT_EQ(out.find("Shutting down..."), out.rfind("Shutting down..."));
}

TEST_F(SessionTest, RelaysRequestsAndAnswersPings) {
  OriginServer origin([](const OriginRequest& r) {
    return OriginResponse::Text("seen " + r.target, {{"Content-Type", "text/plain"}});
  });
  auto child = Start({std::to_string(origin.port())});
  auto conn = service_.Accept();
  ASSERT_NE(conn, nullptr);
  // A ping with a request_id still gets a pong without one.
  conn->SendText(R"({"type":"ping","request_id":"x"})");
  EXPECT_EQ(conn->NextMessage(), "{\"type\":\"pong\"}\n");
  // No headers or body are given; the request still reaches the origin.
  conn->SendText(
      R"({"type":"http_request","request_id":"r1","payload":{"method":"GET","path":"/hello?a=b"}})");
  auto answer = conn->NextMessage();
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr(R"("request_id":"r1")"));
  EXPECT_THAT(*answer, HasSubstr(R"("body":"seen /hello?a=b")"));
  // Each relayed request is logged as method and path.
  EXPECT_THAT(child->Stderr(), HasSubstr(" GET /hello?a=b\n"));
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(2s), 0);
}

TEST_F(SessionTest, RejectedRegistrationIsFatal) {
  service_.SetOnAccept([](ServiceConn& conn) {
    conn.SendText(R"({"type":"error","payload":{"message":"name taken"}})");
  });
  auto child = Start({"3000", "taken"});
  EXPECT_EQ(child->Wait(10s), 1);
  EXPECT_EQ(child->Stdout(), "");
  // The error payload's message does not appear; only the unexpected type is reported.
  EXPECT_THAT(child->Stderr(), EndsWith(" Connection failed: unexpected message type: error\n"));
}

// The version document, served where the built-in update address points, and
// what the user sees of it.
TEST_F(SessionTest, UpdateNotice) {
  // Cases as traced: member names match without regard to case and text after the first JSON value
  // is ignored; null yields empty fields yet still a notice; "v1.0.0" differs as text from "1.0.0"
  // so it gets one; an equal version, a status other than 200, text that is not JSON, or a number
  // where a string is expected (version, releaseDate) gives none.
  struct Case {
    int status;
    std::string document;
    std::string notice;  // empty: none
  } cases[] = {
      {200, R"({"version":"1.0.1","url":"https://get.example/v1.0.1","releaseDate":"2026-12-01"})",
       "\n  New version available: 1.0.1 (current: 1.0.0)\n  Update at: "
       "https://get.example/v1.0.1\n\n"},
      {200, R"({"Version":"0.9.0","URL":"u"} and then some)",
       "\n  New version available: 0.9.0 (current: 1.0.0)\n  Update at: u\n\n"},
      {200, "null", "\n  New version available:  (current: 1.0.0)\n  Update at: \n\n"},
      {200, R"({"version":"v1.0.0"})",
       "\n  New version available: v1.0.0 (current: 1.0.0)\n  Update at: \n\n"},
      {200, R"({"version":"1.0.0","url":"x"})", ""},
      {404, R"({"version":"2.0.0"})", ""},
      {204, R"({"version":"2.0.0"})", ""},
      {200, "not json", ""},
      {200, R"({"version":2})", ""},
      {200, R"({"version":"2.0.0","releaseDate":20261201})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // The handler captures `c` by reference; only the update path gets the case's answer, any
    // other path a 404.
    service_.SetHttpHandler([&](const std::string& target) {
      return target == VESPERIL_UPDATE_PATH ? FakeTunnelService::PlainResponse{c.status, c.document}
                                            : FakeTunnelService::PlainResponse{404, ""};
    });
    // Counting earlier requests lets the wait below catch this child's check and not an older one.
    size_t seen = service_.PlainRequests().size();
    auto child = Start({"3000"});
    ASSERT_TRUE(service_.WaitForPlainRequests(seen + 1));
    EXPECT_EQ(service_.PlainRequests().back().target, VESPERIL_UPDATE_PATH);
    if (!c.notice.empty()) {
      EXPECT_TRUE(child->WaitForStdout("  Update at: ", 5s));
      std::string out = child->Stdout();
      // The two prints of the notice are each whole; the banner may come between them.
      auto split = c.notice.find("  Update at:");
      EXPECT_THAT(out, HasSubstr(c.notice.substr(0, split)));
      EXPECT_THAT(out, HasSubstr(c.notice.substr(split)));
    } else {
      EXPECT_TRUE(child->WaitForStdout("Press Ctrl+C to stop\n\n", 5s));
      // The request was seen but its answer may still be on its way; the pause gives a notice time
      // to show before its absence is checked.
      std::this_thread::sleep_for(300ms);  // the answer has arrived: give the check time to print
      EXPECT_THAT(child->Stdout(), Not(HasSubstr("New version")));
    }
    // Each case takes this child's tunnel connection off the service and ends with a clean
    // shutdown before the next child starts.
    auto conn = service_.Accept();
    ASSERT_NE(conn, nullptr);
    WaitUntilServing(*conn);
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(2s), 0);
    EXPECT_EQ(child->Stderr().find("version"), std::string::npos);  // silent in the log
  }
}

}  // namespace
}  // namespace vesperil::testing
