/*
 * Tests the client WebSocket end to end against in-process fixtures: a fake tunnel service that
 * accepts ws or wss upgrades and records frames, a CONNECT proxy, and a test certificate
 * authority. Loop runs the client's coroutines on a thread of their own, so the test thread can
 * block on fixture calls while the client answers pings and closes. WebSocketTest opens each
 * connection through that loop and keeps it until the loop's thread ends. The cases cover the
 * upgrade request, TLS verification, proxy routing and NO_PROXY, timeouts, framing, message
 * reassembly, close classification and Close, then CloseText and ParseWsUrl on their own.
 */
#include "internal/platform/websocket.hpp"

#include "internal/platform/websocket_dial.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tunnel_service.hpp"
#include "tests/support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <stdexcept>
#include <thread>

namespace vesperil::platform {
namespace {

namespace asio = boost::asio;
namespace fixture = vesperil::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The client's event loop on a thread of its own, so the test thread can block on
// the fixtures while the client answers pings and closes.
class Loop {
 public:
  // The work guard stops run() from returning while nothing is queued; members start in
  // declaration order, so io_ and work_ exist before the thread calls run().
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    // stop() makes run() return even though the guard is still held.
    io_.stop();
    thread_.join();
    // Runs only after join, so the connections are released once no handler on the loop can still
    // use them.
    kept_.clear();
  }

  // Keeps `connection` until the loop's thread has ended: the client's objects
  // belong to that thread, and the test thread must not be the one that drops them.
  void Keep(std::shared_ptr<WebSocket> connection) { kept_.push_back(std::move(connection)); }

  // (Not asio::use_future: it needs default-constructible results, and Result isn't.)
  template <class T>
  std::future<T> Start(asio::awaitable<T> operation) {
    // Shared with the coroutine, which can outlive both this call and the returned future.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [operation = std::move(operation), promise]() mutable -> asio::awaitable<void> {
          // The awaited result is moved into the promise, which is why T need not be
          // default-constructible.
          promise->set_value(co_await std::move(operation));
        },
        asio::detached);
    return future;
  }

  template <class T>
  T Await(asio::awaitable<T> operation, std::chrono::seconds bound = 10s) {
    // Start then Finish; the operation runs on the loop thread while this thread waits.
    return Finish(Start(std::move(operation)), bound);
  }

  template <class T>
  static T Finish(std::future<T> pending, std::chrono::seconds bound = 10s) {
    // Throwing turns a hang into a failed test instead of a stuck run; the coroutine itself keeps
    // running on the loop.
    if (pending.wait_for(bound) != std::future_status::ready) {
      throw std::runtime_error("operation did not complete in time");
    }
    return pending.get();
  }

  // Runs `step` on the loop's thread and waits for it.
  void Do(std::function<void()> step) {
    std::promise<void> done;
    // The handler captures step and done by reference, which this frame outlives because it waits
    // on done before returning.
    asio::post(io_, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Every connection Open returned, held until the destructor has joined the thread.
  std::vector<std::shared_ptr<WebSocket>> kept_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  // Uses the test CA when a case leaves ca_file empty, so every opening trusts the fixtures'
  // certificates unless the case chooses another file.
  Result<std::shared_ptr<WebSocket>> Open(const std::string& url, WebSocketOptions options = {}) {
    if (options.ca_file.empty()) options.ca_file = ca_.ca_file();
    auto opened = loop_.Await(OpenWebSocket(url, options));
    // Only successful openings are kept; a failure leaves nothing on the loop.
    if (opened) loop_.Keep(*opened);
    return opened;
  }

  // Opens `service` and returns both ends of the connection.
  std::pair<std::shared_ptr<WebSocket>, std::shared_ptr<fixture::ServiceConn>> Connect(
      fixture::FakeTunnelService& service, std::string_view host = "127.0.0.1") {
    auto opened = Open(service.url(host));
    // Throws rather than using ASSERT, because gtest's fatal assertions only work in functions
    // that return void.
    if (!opened) throw std::runtime_error(opened.error().message());
    // The client's side is already open here, so the service must have seen its upgrade.
    auto conn = service.Accept();
    if (!conn) throw std::runtime_error("the service saw no connection");
    return {*opened, conn};
  }

  // Collapses the result to one string, "opened" or the error message, so cases can compare it
  // with EXPECT_EQ.
  std::string OpenFailure(const std::string& url, WebSocketOptions options = {}) {
    auto opened = Open(url, std::move(options));
    if (opened) return "opened";
    return opened.error().message();
  }

  fixture::TestCa ca_;
  Loop loop_;
};

std::string Lower(std::string s) {
  // Converts to unsigned char first, because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

TEST_F(WebSocketTest, OpensPlainAndTlsAndCarriesMessagesBothWays) {
  struct Case {
    const char* name;
    bool tls;
    const char* host;
  };
  // Plain ws, then wss both by host name and by IP, so certificate checks for names and addresses
  // are both exercised.
  for (const Case& c : {Case{"ws", false, "127.0.0.1"}, Case{"wss by name", true, "localhost"},
                        Case{"wss by IP", true, "127.0.0.1"}}) {
    SCOPED_TRACE(c.name);
    fixture::FakeTunnelService service({.tls = c.tls ? &ca_ : nullptr});
    // The query, "+" included, must reach the service unchanged as the request target.
    auto opened = Open(service.url(c.host, "/ws/connect?name=my+app"));
    ASSERT_TRUE(opened) << opened.error().message();
    auto ws = *opened;
    auto conn = service.Accept();
    ASSERT_TRUE(conn);

    EXPECT_EQ(conn->request_target(), "/ws/connect?name=my+app");
    // The Host header repeats the host as given plus the service's non-default port.
    EXPECT_EQ(conn->request_header("Host"),
              std::string(c.host) + ":" + std::to_string(service.port()));
    // Only what the upgrade needs, plus the library's User-Agent: no subprotocol,
    // no extensions, nothing of our own.
    std::vector<std::string> names;
    // Lower-cased because header name case is not fixed.
    for (const auto& header : conn->request_headers()) names.push_back(Lower(header.first));
    EXPECT_THAT(
        names, ::testing::UnorderedElementsAre("host", "upgrade", "connection", "sec-websocket-key",
                                               "sec-websocket-version", "user-agent"));
    EXPECT_THAT(conn->request_header("User-Agent").value_or(""), StartsWith("Boost.Beast/"));
    EXPECT_EQ(conn->request_header("Sec-WebSocket-Version"), "13");

    conn->SendText("hello");
    auto read = loop_.Await(ws->Read());
    ASSERT_TRUE(read) << read.error().error.message();
    EXPECT_EQ(*read, "hello");

    // Two parts given to WriteText must arrive as one message, their texts joined.
    std::string first = "{\"type\":", second = "\"ping\"}\n";
    auto written = loop_.Await(ws->WriteText({first, second}));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(conn->NextMessage(), "{\"type\":\"ping\"}\n");
  }
}

TEST_F(WebSocketTest, TlsRefusesCertificatesItCannotVerify) {
  struct Case {
    const char* name;
    std::vector<std::string> certificate_names;
    bool trust_test_ca;
    const char* expected;
  };
  const Case cases[] = {
      {"certificate for another name",
       {"other.example"},
       true,
       "tls: certificate verify failed: hostname mismatch"},
      {"certificate for another IP",
       {"localhost", "10.1.2.3"},
       true,
       "tls: certificate verify failed: IP address mismatch"},
      {"issuer not trusted",
       {"localhost"},
       false,
       "tls: certificate verify failed: unable to get local issuer certificate"},
  };
  // A CA that is never configured as trusted, for the untrusted-issuer case.
  fixture::TestCa stranger;  // trusted by nobody
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::FakeTunnelService service(
        {.tls = c.trust_test_ca ? &ca_ : &stranger, .tls_names = c.certificate_names});
    std::string host = c.certificate_names.size() > 1 ? "127.0.0.1" : "localhost";
    // Each failure must come out in exactly this wording.
    EXPECT_EQ(OpenFailure(service.url(host)), c.expected);
  }
}

TEST_F(WebSocketTest, GoesThroughConnectProxy) {
  // Both services serve every case, picked by the case's scheme.
  fixture::FakeTunnelService tls_service({.tls = &ca_});
  fixture::FakeTunnelService plain_service;
  struct Case {
    const char* name;
    fixture::ConnectProxy::Options proxy_options;
    std::string user, password;  // written into the proxy URL
    bool secure;
    const char* url;
    const char* expected_host;  // the upgrade's Host header: as written in the URL
    const char* expected_target;
    const char* expected_authorization;
  };
  // For wss without a port, the CONNECT target gets the default 443 but the Host header does not;
  // an explicit 8080 appears in both. The password is written as "p%20w" in the URL, and the
  // proxy, set up with "p w", accepts it, so the URL's escape is undone before the credentials are
  // sent.
  const Case cases[] = {
      {"wss, no credentials",
       {},
       "",
       "",
       true,
       "wss://tunnel.vesperil.dev/ws/connect",
       "tunnel.vesperil.dev",
       "tunnel.vesperil.dev:443",
       ""},
      {"ws, no credentials",
       {},
       "",
       "",
       false,
       "ws://tunnel.vesperil.dev:8080/ws/connect",
       "tunnel.vesperil.dev:8080",
       "tunnel.vesperil.dev:8080",
       ""},
      {"wss, Basic credentials",
       {"u", "p w"},
       "u",
       "p%20w",
       true,
       "wss://tunnel.vesperil.dev/ws/connect",
       "tunnel.vesperil.dev",
       "tunnel.vesperil.dev:443",
       "Basic dTpwIHc="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::ConnectProxy proxy(c.proxy_options);
    auto& service = c.secure ? tls_service : plain_service;
    // Every tunnel the proxy opens goes to this service, whatever host the CONNECT names.
    proxy.RouteAllTo(service.port());
    WebSocketOptions options;
    (c.secure ? options.proxy.https_proxy : options.proxy.http_proxy) =
        proxy.url(c.user, c.password);
    auto opened = Open(c.url, options);
    ASSERT_TRUE(opened) << opened.error().message();
    auto conn = service.Accept();
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->request_header("Host"), c.expected_host);
    // Exactly one CONNECT per opening, so the client does not retry or probe.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_EQ(proxy.Requests()[0].target, c.expected_target);
    EXPECT_EQ(proxy.Requests()[0].authorization, c.expected_authorization);

    // The tunnel carries the connection both ways.
    conn->SendText("through");
    auto read = loop_.Await((*opened)->Read());
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "through");
  }
}

TEST_F(WebSocketTest, ProxyRefusalsAndNoProxyBypass) {
  fixture::FakeTunnelService service;

  fixture::ConnectProxy guarded({.user = "u", .password = "secret"});
  guarded.RouteAllTo(service.port());
  // Both a missing password and a wrong one get the proxy's 407, which comes back as the opening's
  // error.
  for (const std::string& proxy_url : {guarded.url(), guarded.url("u", "wrong")}) {
    SCOPED_TRACE(proxy_url);
    WebSocketOptions options;
    options.proxy.http_proxy = proxy_url;
    EXPECT_EQ(OpenFailure("ws://tunnel.vesperil.dev/ws/connect", options),
              "proxy CONNECT: 407 Proxy Authentication Required");
  }

  WebSocketOptions unreachable;
  // Nothing listens on port 1, so connecting to the proxy itself fails.
  unreachable.proxy.http_proxy = "http://127.0.0.1:1";
  EXPECT_EQ(OpenFailure("ws://tunnel.vesperil.dev/ws/connect", unreachable),
            "proxyconnect tcp: dial tcp 127.0.0.1:1: connection refused");

  // 0.0.0.0 reaches this machine but is not loopback, so only NO_PROXY keeps it
  // away from the proxy.
  fixture::ConnectProxy proxy;
  const std::string port = std::to_string(service.port());
  // Each pair is a NO_PROXY list and whether the opening should pass through the proxy; an entry
  // with a port bypasses the proxy only when its port is the service's own.
  const std::pair<std::string, bool> cases[] = {{"", true},
                                                {"0.0.0.0", false},
                                                {"example.com, 0.0.0.0:" + port, false},
                                                {"0.0.0.0:1", true},
                                                {"*", false}};
  for (const auto& [no_proxy, proxied] : cases) {
    SCOPED_TRACE(no_proxy);
    WebSocketOptions options;
    options.proxy.http_proxy = proxy.url();
    options.proxy.no_proxy = no_proxy;
    // The proxy serves every row, so only the change in its request count is checked.
    std::size_t before = proxy.Requests().size();
    auto opened = Open(service.url("0.0.0.0"), options);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(service.Accept());
    EXPECT_EQ(proxy.Requests().size() - before, proxied ? 1u : 0u);
  }
}

TEST_F(WebSocketTest, ReportsFailedOpenings) {
  fixture::FakeTunnelService plain_http({.answer = fixture::FakeTunnelService::Answer::kPlainHttp});
  // Refused at the TCP step, with no proxy involved.
  EXPECT_EQ(OpenFailure("ws://127.0.0.1:1/ws/connect"), "dial tcp 127.0.0.1:1: connection refused");
  // A service that answers with plain HTTP fails the upgrade.
  EXPECT_EQ(OpenFailure(plain_http.url()), "websocket: bad handshake");
  EXPECT_THAT(OpenFailure("http://127.0.0.1/ws/connect"), StartsWith("malformed ws or wss URL"));
  // 99999 does not fit a port, so the URL is rejected before any dial.
  EXPECT_THAT(OpenFailure("ws://127.0.0.1:99999/"), StartsWith("malformed ws or wss URL"));
}

TEST_F(WebSocketTest, TheBoundCoversEveryStepOfTheOpening) {
  using Answer = fixture::FakeTunnelService::Answer;
  fixture::FakeTunnelService silent({.answer = Answer::kNothing});
  fixture::FakeTunnelService silent_tls({.tls = &ca_, .answer = Answer::kNothing});
  fixture::ConnectProxy proxy;
  // The proxy forwards to a service that never answers, so only the upgrade after the tunnel can
  // time out.
  proxy.RouteAllTo(silent.port());

  struct Case {
    const char* name;
    std::string url;
    std::string http_proxy;
    const char* expected;
  };
  // The "proxy answer" row uses the silent service itself as the proxy, so the CONNECT never gets
  // a reply.
  const Case cases[] = {
      {"upgrade", silent.url(), "", "websocket: handshake: i/o timeout"},
      {"TLS handshake", silent_tls.url(), "", "tls: i/o timeout"},
      {"proxy answer", "ws://tunnel.vesperil.dev/ws/connect",
       "http://127.0.0.1:" + std::to_string(silent.port()), "proxy CONNECT: i/o timeout"},
      {"upgrade through the proxy", "ws://tunnel.vesperil.dev/ws/connect", proxy.url(),
       "websocket: handshake: i/o timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketOptions options;
    // One 200 ms bound for the whole opening; the message names the stage that was waiting when it
    // ran out.
    options.open_timeout = 200ms;
    options.proxy.http_proxy = c.http_proxy;
    EXPECT_EQ(OpenFailure(c.url, options), c.expected);
  }
}

TEST_F(WebSocketTest, LongMessagesGoOutAsMaskedFramesOfAtMost4096Bytes) {
  fixture::FakeTunnelService service;
  auto [ws, conn] = Connect(service);
  struct Case {
    std::size_t size;
    std::vector<std::size_t> frames;
  };
  // Frames hold at most 4096 bytes, so 10000 bytes split as 4096 + 4096 + 1808.
  const Case cases[] = {{16, {16}}, {4096, {4096}}, {4097, {4096, 1}}, {10000, {4096, 4096, 1808}}};
  // Frames() accumulates across cases, so each case checks only the frames after seen.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, 'x');
    // A repeating a to z pattern, so frames arriving out of order would change the message.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    // Split across parts to show they make one message.
    std::string_view view = data;
    auto written = loop_.Await(ws->WriteText({view.substr(0, 3), view.substr(3)}));
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(conn->NextMessage(), data);

    auto frames = conn->Frames();
    ASSERT_EQ(frames.size(), seen + c.frames.size());
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const auto& frame = frames[seen + i];
      // The first frame is text and later ones are continuations; only the last sets fin, and
      // every frame from the client is masked.
      EXPECT_EQ(frame.opcode, i == 0 ? fixture::kOpText : fixture::kOpContinuation) << i;
      EXPECT_EQ(frame.fin, i + 1 == c.frames.size()) << i;
      EXPECT_TRUE(frame.masked) << i;
      EXPECT_EQ(frame.size, c.frames[i]) << i;
    }
    seen = frames.size();
  }
}

TEST_F(WebSocketTest, ReadsWholeMessagesOfAnyKindAndSize) {
  fixture::FakeTunnelService service;
  auto [ws, conn] = Connect(service);

  // The length is given explicitly because the data starts with a NUL byte, where a plain literal
  // would end.
  const std::string binary("\x00\xff{\"type\":\"ping\"}\n", 19);
  conn->SendBinary(binary);
  // A fragmented message with a ping between its fragments.
  conn->SendFrame(fixture::kOpText, "frag", false);
  conn->SendPing("between");
  conn->SendFrame(fixture::kOpContinuation, "mented", true);
  // Larger than Beast's default limit of 16 MB.
  const std::string big(17 * 1024 * 1024, 'b');
  conn->SendText(big);
  // An empty text message must read as an empty string, not as an end of the connection.
  conn->SendText("");

  for (const std::string& expected : {binary, std::string("fragmented"), big, std::string()}) {
    auto read = loop_.Await(ws->Read());
    ASSERT_TRUE(read) << read.error().error.message();
    EXPECT_EQ(read->size(), expected.size());
    // Compared with EXPECT_TRUE so that a mismatch does not print 17 MiB.
    EXPECT_TRUE(*read == expected);
  }
}

TEST_F(WebSocketTest, AnswersPingsWithTheSameData) {
  fixture::FakeTunnelService service;
  auto [ws, conn] = Connect(service);
  conn->SendPing("hb-123");
  conn->SendPing("");
  // Reading "after" shows that both pings, which came first, have been handled.
  conn->SendText("after");
  auto read = loop_.Await(ws->Read());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "after");
  // Pongs return in order with the ping's payload, the empty one included.
  for (const char* data : {"hb-123", ""}) {
    auto pong = conn->NextControl();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, fixture::kOpPong);
    EXPECT_EQ(pong->payload, data);
  }
}

// How each way of ending a connection reads, over ws and wss alike, and that the
// failure then sticks.
TEST_F(WebSocketTest, ClassifiesTheEndOfTheConnection) {
  struct Case {
    const char* name;
    std::function<void(fixture::ServiceConn&)> end;
    std::optional<int> close_code;
    std::string text;                   // exact, or a substring when there is no close code
    std::optional<std::string> answer;  // the close frame payload the client answers with
  };
  // The two payload bytes of a close frame, high byte first: 1000 becomes 0x03, 0xE8.
  auto code = [](int c) {
    return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  };
  // A reserved or undefined code, or text that is not UTF-8, gives no close code; the client
  // answers with 1002 or 1007 instead. An empty frame reads as 1005, a plain FIN as 1006, and a
  // reset sends no answer.
  const Case cases[] = {
      {"1000", [](auto& c) { c.SendClose(1000); }, 1000, "websocket: close 1000", code(1000)},
      {"1001 with reason", [](auto& c) { c.SendClose(1001, "going away"); }, 1001,
       "websocket: close 1001: going away", code(1001)},
      {"1011", [](auto& c) { c.SendClose(1011); }, 1011,
       "websocket: close 1011 (internal server error)", code(1011)},
      {"4000 with reason", [](auto& c) { c.SendClose(4000, "bye"); }, 4000,
       "websocket: close 4000: bye", code(4000)},
      {"empty close frame", [](auto& c) { c.SendEmptyClose(); }, 1005,
       "websocket: close 1005 (no status)", std::string()},
      {"FIN without close frame", [](auto& c) { c.Drop(); }, 1006,
       "websocket: close 1006 (abnormal closure): unexpected EOF", std::nullopt},
      {"reset", [](auto& c) { c.Reset(); }, std::nullopt, "connection reset by peer", std::nullopt},
      {"reserved code 1004", [](auto& c) { c.SendClose(1004); }, std::nullopt,
       "websocket: invalid close code", code(1002)},
      {"reserved code 1015", [](auto& c) { c.SendClose(1015); }, std::nullopt,
       "websocket: invalid close code", code(1002)},
      {"undefined code 5000", [](auto& c) { c.SendClose(5000, "x"); }, std::nullopt,
       "websocket: invalid close code", code(1002)},
      {"text that is not UTF-8", [](auto& c) { c.SendText("\xff"); }, std::nullopt,
       "websocket: the WebSocket frame payload was not valid utf8", code(1007)},
  };
  // Each case runs over ws and over wss, with one service per transport.
  for (bool tls : {false, true}) {
    fixture::FakeTunnelService service({.tls = tls ? &ca_ : nullptr});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss: " : "ws: ") + c.name);
      // A fresh connection for each case, since every case ends the connection.
      auto [ws, conn] = Connect(service);
      c.end(*conn);
      auto first = loop_.Await(ws->Read());
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().close_code, c.close_code);
      // Transport errors are matched as substrings, since their full text is not fixed; close-code
      // errors must match exactly.
      if (c.close_code) {
        EXPECT_EQ(first.error().error.message(), c.text);
      } else {
        EXPECT_THAT(first.error().error.message(), HasSubstr(c.text));
      }
      if (c.answer) {
        auto answer = conn->NextControl();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->opcode, fixture::kOpClose);
        EXPECT_EQ(answer->payload, *c.answer);
      }
      // After any of these endings the service's side must be closed, answered or not.
      EXPECT_TRUE(conn->Closed());

      // Later reads return the same error and close code as the first.
      for (int again = 0; again < 2; ++again) {
        auto later = loop_.Await(ws->Read(), 1s);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().error.message(), first.error().error.message());
        EXPECT_EQ(later.error().close_code, first.error().close_code);
      }
      auto written = loop_.Await(ws->WriteText({"late"}), 1s);
      EXPECT_FALSE(written);
    }
  }
}

TEST_F(WebSocketTest, CloseEndsPendingReadsAndWritesAtOnce) {
  fixture::FakeTunnelService service;
  {
    auto [ws, conn] = Connect(service);
    // The read is pending before Close runs, so Close must end an operation already in progress.
    auto pending = loop_.Start(ws->Read());
    // Close runs on the loop thread, which owns the client's objects.
    loop_.Do([&] { ws->Close(); });
    auto read = Loop::Finish(std::move(pending), 2s);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().close_code, std::nullopt);
    // The ports are ephemeral, hence the pattern.
    EXPECT_THAT(read.error().error.message(),
                ::testing::MatchesRegex("read tcp 127\\.0\\.0\\.1:[0-9]+->127\\.0\\.0\\.1:[0-9]+: "
                                        "use of closed network connection"));
    auto again = loop_.Await(ws->Read(), 1s);
    ASSERT_FALSE(again);
    // The failure sticks: a second read repeats the first message.
    EXPECT_EQ(again.error().error.message(), read.error().error.message());
    EXPECT_TRUE(conn->Closed());
  }
  {
    // The service stops reading, so a big enough message cannot leave.
    auto [ws, conn] = Connect(service);
    conn->PauseReading();
    // 64 MiB, so the write stays stuck once the service stops reading.
    const std::string huge(64 * 1024 * 1024, 'h');
    auto pending = loop_.Start(ws->WriteText({huge}));
    // Checks that the write really is stuck before Close is called.
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    loop_.Do([&] {
      ws->Close();
      ws->Close();  // a second close changes nothing
    });
    auto written = Loop::Finish(std::move(pending), 2s);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), HasSubstr("use of closed network connection"));
    // Writes after Close fail as well.
    auto later = loop_.Await(ws->WriteText({"x"}), 1s);
    EXPECT_FALSE(later);
  }
  {
    // Closed before any read: reads fail as a transport error, every time.
    auto [ws, conn] = Connect(service);
    // Close before any read: with no close frame seen, no close code is reported.
    loop_.Do([&] { ws->Close(); });
    for (int i = 0; i < 2; ++i) {
      auto read = loop_.Await(ws->Read(), 1s);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().close_code, std::nullopt);
      EXPECT_THAT(read.error().error.message(), HasSubstr("use of closed network connection"));
    }
  }
}

TEST(CloseTextTest, NamesTheCodesThatHaveNames) {
  // Named codes get their name in parentheses; a non-empty reason follows after ": ".
  EXPECT_EQ(CloseText(1000, ""), "websocket: close 1000");
  EXPECT_EQ(CloseText(1002, ""), "websocket: close 1002 (protocol error)");
  EXPECT_EQ(CloseText(1003, ""), "websocket: close 1003 (unsupported data)");
  // 1004 has no name, so only the number appears.
  EXPECT_EQ(CloseText(1004, ""), "websocket: close 1004");
  EXPECT_EQ(CloseText(1007, "x"), "websocket: close 1007 (invalid payload data): x");
  EXPECT_EQ(CloseText(1008, ""), "websocket: close 1008 (policy violation)");
  EXPECT_EQ(CloseText(1009, ""), "websocket: close 1009 (message too big)");
  EXPECT_EQ(CloseText(1010, ""), "websocket: close 1010 (mandatory extension missing)");
  EXPECT_EQ(CloseText(1012, "restart"), "websocket: close 1012: restart");
}

TEST(ParseWsUrlTest, TakesHostPortAndTargetAsWritten) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    std::uint16_t port;
    const char* host_header;
    const char* target;
  };
  // The host keeps its case and loses IPv6 brackets, while host_header keeps the brackets and any
  // port as written. An empty port after ":" still means 80, and a missing path becomes "/".
  const Case cases[] = {
      {"ws://example.com/ws/connect", false, "example.com", 80, "example.com", "/ws/connect"},
      {"wss://example.com/ws/connect?name=a%2Fb", true, "example.com", 443, "example.com",
       "/ws/connect?name=a%2Fb"},
      {"wss://example.com:8443", true, "example.com", 8443, "example.com:8443", "/"},
      {"ws://[::1]:8080/x", false, "::1", 8080, "[::1]:8080", "/x"},
      {"WS://Example.com:/x", false, "Example.com", 80, "Example.com:", "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = detail::ParseWsUrl(c.url);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
  }
  // Rejected: a non-WebSocket scheme, an empty host, a port above 65535 and a string that is not a
  // URL.
  for (const char* bad : {"https://example.com/", "ws:///path", "ws://host:65536/", "not a url"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(detail::ParseWsUrl(bad));
  }
}

}  // namespace
}  // namespace vesperil::platform
