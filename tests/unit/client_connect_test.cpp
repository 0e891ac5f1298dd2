// Connecting and registering: the service URL, the banner, the proxy and TLS route,
// and every way an attempt fails.

#include "tests/support/client_harness.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/test_ca.hpp"

#include <gmock/gmock.h>

namespace vesperil::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises Connect against the harness's fake tunnel service. Each test builds a client with
// MakeClient, awaits Connect, and then inspects what the service accepted, what the client printed
// or logged, or the returned error and its cause. A success means the service sent a registration
// and the banner went to stdout. Failures are matched by message text, whose prefix names the
// stage that failed: failed to connect, failed to read registration message, failed to parse
// registration payload, or unexpected message type. Some tests route through a local CONNECT proxy
// and a test CA to reach a TLS service, and one table test checks QueryEscape on its own.
class ConnectTest : public ClientHarness {};

TEST_F(ConnectTest, RegistersAndPrintsTheBanner) {
  MakeClient({}, "my app", DefaultOptions(), 3000);
  auto connected = Await(client_->Connect());
  ASSERT_TRUE(connected.ok()) << connected.error().message();

  // Accept returns the connection the client opened, so its request line can be checked after
  // Connect has already returned.
  auto conn = service_.Accept();
  ASSERT_NE(conn, nullptr);
  // The space in the name is escaped as a plus sign, as QueryEscape does.
  EXPECT_EQ(conn->request_target(), "/ws/connect?name=my+app");
  // t-1 and the one.example URL are what the harness service registers when no SetOnAccept is
  // made; the Forwarding line pairs that URL with localhost and the port passed to MakeClient.
  EXPECT_EQ(output_.Out(),
            "\n"
            "Tunnel established!\n"
            "  Tunnel ID:  t-1\n"
            "  Public URL: https://one.example\n"
            "  Forwarding: https://one.example -> http://localhost:3000\n"
            "\n"
            "Press Ctrl+C to stop\n"
            "\n");
  // A successful connect writes exactly one log line: the Connecting line with the full WebSocket
  // address, service port included.
  EXPECT_THAT(output_.LogLines(),
              ElementsAre("Connecting to ws://127.0.0.1:" + std::to_string(service_.port()) +
                          "/ws/connect?name=my+app..."));
  // Log lines go to stderr with a date and time prefix, while the banner goes to stdout; the regex
  // also pins stderr to that single line.
  EXPECT_THAT(output_.Err(),
              ::testing::MatchesRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Connecting [^\n]*\n"));
}

TEST_F(ConnectTest, OpeningCarriesNoHeadersOfOurOwn) {
  MakeClient();
  ASSERT_TRUE(Await(client_->Connect()).ok());
  auto conn = service_.Accept();
  ASSERT_NE(conn, nullptr);
  // With no name, the query string is left off entirely rather than sent with an empty name.
  EXPECT_EQ(conn->request_target(), "/ws/connect");
  for (const auto& [name, value] : conn->request_headers()) {
    std::string lower(name);
    // The unsigned char cast keeps tolower defined for bytes above 127.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_THAT(lower, ::testing::AnyOf("host", "upgrade", "connection", "sec-websocket-key",
                                        "sec-websocket-version", "user-agent"))
        << name << ": " << value;
  }
}

TEST(QueryEscapeTest, Table) {
  struct Case {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"myapp", "myapp"},           {"my app", "my+app"}, {"a/b", "a%2Fb"},   {"-_.~", "-_.~"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"}, {"é", "%C3%A9"},      {"100%", "100%25"}, {"", ""},
  };
  // The table shows spaces becoming plus, the unreserved marks staying, reserved characters and
  // percent signs becoming uppercase %XX, a multi-byte character escaped once per byte, and an
  // empty name staying empty.
  for (const auto& c : cases) EXPECT_EQ(client::QueryEscape(c.name), c.escaped) << c.name;
}

// Which WebSocket address a service URL leads to, seen in the "Connecting to" line.
// A proxy that refuses at once ends each attempt without touching a network.
TEST_F(ConnectTest, ServiceUrlToTunnelUrl) {
  struct Case {
    const char* server;
    const char* name;
    const char* ws_url;
  } cases[] = {
      {"https://tunnel.example:8443/some/path?x=1#f", "", "wss://tunnel.example:8443/ws/connect"},
      {"http://tunnel.example", "", "ws://tunnel.example/ws/connect"},
      {"wss://tunnel.example", "", "ws://tunnel.example/ws/connect"},
      {"HTTPS://tunnel.example", "", "wss://tunnel.example/ws/connect"},
      {"https://user:pw@[2001:db8::1]:9000/", "a/b",
       "wss://[2001:db8::1]:9000/ws/connect?name=a%2Fb"},
  };
  // The rows show that only https maps to wss (a wss URL itself maps to ws), that scheme case is
  // ignored, that path, query, fragment and user info are dropped while host and port are kept,
  // and that an IPv6 host keeps its brackets.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto options = DefaultOptions();
    // Both settings point at the refusing proxy, so every row goes through it whether its address
    // is ws or wss.
    options.proxy.http_proxy = options.proxy.https_proxy = "http://127.0.0.1:1";
    // Each row replaces client_ while output_ keeps accumulating across rows, which is why back()
    // is read.
    MakeClient(c.server, c.name, options);
    auto result = Await(client_->Connect());
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error().message(), StartsWith("failed to connect: "));
    EXPECT_EQ(output_.LogLines().back(), std::string("Connecting to ") + c.ws_url + "...");
  }
  // Zero connections shows that every row took the proxy route and never reached service_.
  EXPECT_EQ(service_.connections(), 0u);
}

TEST_F(ConnectTest, SecureTunnelThroughAnAuthenticatingProxy) {
  TestCa ca;
  FakeTunnelService secure(FakeTunnelService::Options{.tls = &ca});
  // This TLS service sends its own registration, so seeing t-9 in the banner proves the client got
  // through the proxy and the handshake.
  secure.SetOnAccept(
      [](ServiceConn& conn) { conn.SendText(Registration("t-9", "https://x.example")); });
  ConnectProxy proxy(ConnectProxy::Options{.user = "u", .password = "p w"});
  // Every CONNECT is routed to the secure service whatever host it names, so the public host name
  // never has to resolve.
  proxy.RouteAllTo(secure.port());

  auto options = DefaultOptions();
  // The password is percent-escaped in the proxy URL; the proxy expects it unescaped.
  options.proxy.https_proxy = proxy.url("u", "p%20w");
  options.ca_file = ca.ca_file();
  MakeClient("https://tunnel.vesperil.dev", "", options);
  auto connected = Await(client_->Connect());
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  EXPECT_THAT(output_.Out(), HasSubstr("  Tunnel ID:  t-9\n"));

  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The CONNECT target is host:port, with the https default port filled in because the service URL
  // names none.
  EXPECT_EQ(requests[0].target, "tunnel.vesperil.dev:443");
  // The credentials come from the proxy URL's user info, decoded before they are encoded.
  EXPECT_EQ(requests[0].authorization, "Basic dTpwIHc=");  // "u:p w"
}

TEST_F(ConnectTest, CertificateForAnotherNameIsRefused) {
  TestCa ca;
  // The certificate names only another host, so hostname verification must fail even though the CA
  // is trusted.
  FakeTunnelService secure(
      FakeTunnelService::Options{.tls = &ca, .tls_names = {"elsewhere.example"}});
  ConnectProxy proxy;
  proxy.RouteAllTo(secure.port());
  auto options = DefaultOptions();
  options.proxy.https_proxy = proxy.url();
  options.ca_file = ca.ca_file();
  MakeClient("https://tunnel.vesperil.dev", "", options);
  auto result = Await(client_->Connect());
  ASSERT_FALSE(result.ok());
  // A certificate mismatch is reported with the same prefix as a refused proxy.
  EXPECT_THAT(result.error().message(), StartsWith("failed to connect: "));
  EXPECT_EQ(output_.Out(), "");
}

// What the service sends first, and what Connect makes of it.
TEST_F(ConnectTest, RegistrationFailures) {
  // In the rows, an empty text reads as unexpected EOF, a missing or non-object payload fails
  // parsing, a missing type gives an empty type name, and type matching is case-sensitive.
  struct Case {
    // first is what the service does right after accepting the upgrade.
    std::function<void(ServiceConn&)> first;
    std::string error;  // exact, or a prefix when `prefix_only`
    bool prefix_only;
  } cases[] = {
      {[](ServiceConn& c) { c.Drop(); },
       "failed to read registration message: websocket: close 1006 (abnormal closure): unexpected "
       "EOF",
       false},
      {[](ServiceConn& c) { c.SendClose(4001, "no"); },
       "failed to read registration message: websocket: close 4001: no", false},
      {[](ServiceConn& c) { c.SendText("not json"); },
       "failed to read registration message: ", true},
      {[](ServiceConn& c) { c.SendText(""); },
       "failed to read registration message: unexpected EOF", false},
      {[](ServiceConn& c) { c.SendText(R"({"type":"tunnel_registered"})"); },
       "failed to parse registration payload: ", true},
      {[](ServiceConn& c) { c.SendText(R"({"type":"tunnel_registered","payload":[1]})"); },
       "failed to parse registration payload: ", true},
      {[](ServiceConn& c) { c.SendText(R"({"type":"tunnel_registered","payload":{"url":7}})"); },
       "failed to parse registration payload: ", true},
      {[](ServiceConn& c) { c.SendText(R"({"type":"error","payload":{"message":"taken"}})"); },
       "unexpected message type: error", false},
      {[](ServiceConn& c) { c.SendText(R"({"payload":{}})"); }, "unexpected message type: ", false},
      {[](ServiceConn& c) { c.SendText(R"({"type":"Tunnel_Registered","payload":{}})"); },
       "unexpected message type: Tunnel_Registered", false},
  };
  // One client serves every row; each Connect opens a fresh connection, which the next Accept
  // returns.
  MakeClient();
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The handler is swapped before Connect so that the next accepted connection behaves as this
    // row says.
    service_.SetOnAccept(c.first);
    auto result = Await(client_->Connect());
    ASSERT_FALSE(result.ok());
    if (c.prefix_only) {
      EXPECT_THAT(result.error().message(), StartsWith(c.error));
      // A prefix row must still carry some detail after the prefix.
      EXPECT_GT(result.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
    // Errors whose text starts with failed must wrap a cause, and unexpected message type errors
    // must carry none; comparing the two bools with != expresses that pairing.
    EXPECT_NE(result.error().cause() == nullptr, c.error.starts_with("failed"));
    // The attempt's connection is shut at once, without a closing handshake of
    // ours (a close from the service is still echoed by the WebSocket layer).
    auto conn = service_.Accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(conn->Closed());
    if (c.error.find("close 4001") == std::string::npos) {
      for (const auto& frame : conn->Frames()) EXPECT_NE(frame.opcode, kOpClose);
    }
  }
  // No row may print a banner.
  EXPECT_EQ(output_.Out(), "");
}

// An unclosed IPv6 bracket fails URL parsing before any network step, so no Connecting line is
// logged and the parse error is kept as the cause.
TEST_F(ConnectTest, InvalidServerUrl) {
  MakeClient("http://[::1");
  auto result = Await(client_->Connect());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(), StartsWith("invalid server URL: "));
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(output_.LogLines().empty());
}

TEST_F(ConnectTest, EmptyOrNullRegistrationPrintsEmptyValues) {
  for (const char* payload : {"{}", "null"}) {
    // payload is captured by value, so each handler keeps the string of its own round.
    service_.SetOnAccept([payload](ServiceConn& c) {
      c.SendText(std::string(R"({"type":"tunnel_registered","payload":)") + payload + "}");
    });
    // Without a port argument, the local port is 1, as the Forwarding line shows.
    MakeClient();
    ASSERT_TRUE(Await(client_->Connect()).ok());
  }
  const std::string empty_banner =
      "\nTunnel established!\n  Tunnel ID:  \n  Public URL: \n  Forwarding:  -> "
      "http://localhost:1\n"
      "\nPress Ctrl+C to stop\n\n";
  // Two identical banners appear because output_ is kept across MakeClient calls.
  EXPECT_EQ(output_.Out(), empty_banner + empty_banner);
}

}  // namespace
}  // namespace vesperil::testing
