/*
 * Tests HttpClient, which runs curl-backed exchanges as coroutines on an asio executor, against
 * local test servers. Exchange gives every case a fresh loop and client, and RunOn pumps that loop
 * until the awaited result is stored or a bound passes. The cases check that the wire request is
 * exactly what the caller asked for and that responses keep order and canonical names. They check
 * how refusals, timeouts and cut bodies report reading_body, and that connections are pooled with
 * many exchanges on one thread. Redirects, gzip and proxies apply only in the probe and
 * update-check presets, and TLS trust comes from SSL_CERT_FILE or the options.
 */
#include "internal/platform/http_client.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "internal/platform/http_headers.hpp"
#include "tests/support/origin_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tunnel_service.hpp"

namespace vesperil::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::OriginRequest;
using testing::OriginResponse;
using testing::OriginServer;
using ::testing::Pair;
using ::testing::StartsWith;

using Outcome = Result<HttpResponse, HttpError>;

// Runs `task` on `loop` until it finishes, for at most `bound`.
template <class T>
std::optional<T> RunOn(asio::io_context& loop, asio::awaitable<T> task,
                       std::chrono::milliseconds bound = 20s) {
  std::optional<T> result;
  // store takes the task by value, so the spawned coroutine frame owns it, and fills the caller's
  // optional once the task completes.
  auto store = [](asio::awaitable<T> task, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(task));
  };
  asio::co_spawn(loop, store(std::move(task), result), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  // restart lets the same loop run again after an earlier RunOn or run_for left it stopped.
  loop.restart();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!result && std::chrono::steady_clock::now() < deadline) loop.run_one_for(50ms);
  return result;
}

// Builds a request with no body; the timeout defaults to 0 ms, and cases needing a short
// per-request bound pass one, such as 300 ms in the time-out case.
HttpRequest Request(std::string url, std::string method = "GET", HttpHeaders headers = {},
                    std::chrono::milliseconds timeout = 0ms) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = timeout;
  return request;
}

// Options for local exchanges: 5 s to connect, 10 s per exchange, and up to 100 idle connections
// kept for reuse.
HttpClientOptions LocalOptions() {
  HttpClientOptions options;
  options.connect_timeout = 5s;
  options.timeout = 10s;
  options.max_idle_connections = 100;
  return options;
}

// One exchange with a fresh client: what the origin received and what came back.
Outcome Exchange(HttpRequest request, HttpClientOptions options = LocalOptions()) {
  asio::io_context loop;
  HttpClient client(loop.get_executor(), std::move(options));
  auto outcome = RunOn(loop, client.Do(std::move(request)));
  // An exchange that did not finish becomes an HttpError with reading_body false, so every caller
  // still gets an outcome to assert on.
  if (!outcome) return HttpError{Error("exchange did not finish in time"), false};
  return std::move(*outcome);
}

// Reads the Threads: line of /proc/self/status, so it works only where that file exists. It
// returns -1 if the line is missing. For "Threads:\t5" the text after the 8-character prefix is
// "\t5", and stoi skips the tab to give 5.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// content_length and user_agent hold the exact values expected, with nullopt meaning the header
// must be absent.
struct SentCase {
  const char* name;
  std::string method;
  std::string body;
  HttpHeaders headers;
  std::string request_line;
  std::optional<std::string> content_length;
  std::optional<std::string> user_agent;
};

class SentRequestTest : public ::testing::TestWithParam<SentCase> {};

// What goes on the wire is exactly what the caller asked for: no Accept, Expect,
// Content-Type or Accept-Encoding of curl's own, lengths by the body alone.
TEST_P(SentRequestTest, OriginReceivesExactlyTheRequest) {
  const SentCase& c = GetParam();
  OriginServer origin;
  HttpRequest request;
  request.method = c.method;
  request.url = origin.url() + "/p?q=1";
  request.body = c.body;
  request.headers = c.headers;
  auto outcome = Exchange(std::move(request));
  ASSERT_TRUE(outcome.ok()) << outcome.error().error.message();
  EXPECT_EQ(outcome->status, 200);

  ASSERT_EQ(origin.request_count(), 1u);
  const OriginRequest got = origin.requests()[0];
  EXPECT_THAT(got.head, StartsWith(c.request_line + "\r\n"));
  EXPECT_EQ(got.Header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(got.Header("Content-Length"), c.content_length);
  EXPECT_EQ(got.Header("User-Agent"), c.user_agent);
  // Counting guards against the library's default agent being sent alongside the caller's own.
  EXPECT_EQ(got.Count("User-Agent"), c.user_agent ? 1u : 0u);
  EXPECT_EQ(got.body, c.body);
  for (const char* added :
       {"Accept", "Expect", "Content-Type", "Accept-Encoding", "Transfer-Encoding", "Cookie"}) {
    EXPECT_FALSE(got.Header(added)) << added;
  }
}

const std::string kAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

// An empty POST, PUT or PATCH sends Content-Length 0. Empty GET, DELETE and the lower-case purge
// send none. Any non-empty body, even on GET, sends its length, such as 7 for "a=1&b=2".
INSTANTIATE_TEST_SUITE_P(
    Cases, SentRequestTest,
    ::testing::Values(
        SentCase{"Get", "GET", "", {}, "GET /p?q=1 HTTP/1.1", std::nullopt, kAgent},
        SentCase{"PostEmpty", "POST", "", {}, "POST /p?q=1 HTTP/1.1", "0", kAgent},
        SentCase{"PutEmpty", "PUT", "", {}, "PUT /p?q=1 HTTP/1.1", "0", kAgent},
        SentCase{"PatchEmpty", "PATCH", "", {}, "PATCH /p?q=1 HTTP/1.1", "0", kAgent},
        SentCase{"DeleteEmpty", "DELETE", "", {}, "DELETE /p?q=1 HTTP/1.1", std::nullopt, kAgent},
        SentCase{"PostBody", "POST", "a=1&b=2", {}, "POST /p?q=1 HTTP/1.1", "7", kAgent},
        SentCase{"GetWithBody", "GET", "xyz", {}, "GET /p?q=1 HTTP/1.1", "3", kAgent},
        // Above curl's threshold for "Expect: 100-continue", which must not appear.
        SentCase{"PostLargeBody",
                 "POST",
                 std::string(2 << 20, 'x'),
                 {},
                 "POST /p?q=1 HTTP/1.1",
                 std::to_string(2 << 20),
                 kAgent},
        SentCase{"MethodCaseKept", "purge", "", {}, "purge /p?q=1 HTTP/1.1", std::nullopt, kAgent},
        SentCase{"OwnAgent",
                 "GET",
                 "",
                 {{"User-Agent", "probe/1"}},
                 "GET /p?q=1 HTTP/1.1",
                 std::nullopt,
                 "probe/1"},
        SentCase{"EmptyAgentMeansNone",
                 "GET",
                 "",
                 {{"User-Agent", ""}},
                 "GET /p?q=1 HTTP/1.1",
                 std::nullopt,
                 std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Each hyphen-separated word gets an upper-case first letter and a lower-case rest, so TE becomes
// Te and a leading digit stays. A name containing a space or colon, and the empty name, come back
// unchanged.
TEST(HttpHeadersTest, CanonicalKeys) {
  const std::pair<std::string, std::string> cases[] = {{"content-type", "Content-Type"},
                                                       {"X-FOO-bar", "X-Foo-Bar"},
                                                       {"TE", "Te"},
                                                       {"www-authenticate", "Www-Authenticate"},
                                                       {"x--y", "X--Y"},
                                                       {"1a-b2", "1a-B2"},
                                                       {"bad name", "bad name"},
                                                       {"bad:name", "bad:name"},
                                                       {"", ""}};
  for (const auto& [name, canonical] : cases) EXPECT_EQ(CanonicalHeaderKey(name), canonical);
}

TEST(HttpClientTest, SendsHeadersInOrderIncludingEmptyValues) {
  OriginServer origin;
  HttpRequest request;
  request.url = origin.url() + "/";
  request.headers = {{"X-B", "2"}, {"X-Empty", ""}, {"X-A", "  padded\t"}, {"Accept", "text/html"}};
  ASSERT_TRUE(Exchange(std::move(request)).ok());
  const OriginRequest got = origin.requests().at(0);
  // Headers go out in the given order. The empty value is written as "X-Empty:" with no space,
  // padding around a value is trimmed, and the caller's Accept is the only Accept sent.
  EXPECT_THAT(got.head, HasSubstr("X-B: 2\r\nX-Empty:\r\nX-A: padded\r\nAccept: text/html\r\n"));
  EXPECT_EQ(got.Count("Accept"), 1u);
}

TEST(HttpClientTest, DeliversStatusHeadersInOrderWithCanonicalNamesAndBody) {
  // The origin sends mixed-case names and two separate Set-Cookie lines. The client must keep
  // arrival order and separate repeats, canonicalise names, and list last the Content-Length the
  // origin adds for the 8-byte body.
  OriginServer origin([](const OriginRequest&) {
    OriginResponse r;
    r.status = 404;
    r.headers = {{"content-type", "text/plain"},
                 {"set-cookie", "a=1"},
                 {"X-WEIRD-name", "v"},
                 {"Set-Cookie", "b=2"}};
    r.body = "not here";
    return r;
  });
  auto outcome = Exchange(Request(origin.url() + "/"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().error.message();
  EXPECT_EQ(outcome->status, 404);
  EXPECT_EQ(outcome->body, "not here");
  EXPECT_THAT(outcome->headers,
              ElementsAre(Pair("Content-Type", "text/plain"), Pair("Set-Cookie", "a=1"),
                          Pair("X-Weird-Name", "v"), Pair("Set-Cookie", "b=2"),
                          Pair("Content-Length", "8")));
}

TEST(HttpClientTest, HeadAwaitsNoBody) {
  OriginServer origin([](const OriginRequest&) {
    OriginResponse r;
    r.body = std::string(100, 'x');  // announced by Content-Length, not sent
    return r;
  });
  // With HEAD the announced 100 bytes are never sent; the body must come back empty and the
  // exchange must finish within the 5 s bound.
  auto outcome = Exchange(Request(origin.url() + "/", "HEAD", {}, 5s));
  ASSERT_TRUE(outcome.ok()) << outcome.error().error.message();
  EXPECT_EQ(outcome->body, "");
  EXPECT_THAT(origin.requests().at(0).head, StartsWith("HEAD / HTTP/1.1\r\n"));
}

TEST(HttpClientTest, RefusesInvalidRequestsBeforeSendingAnything) {
  OriginServer origin;
  struct Case {
    HttpRequest request;
    std::string error;
  };
  const std::string url = origin.url() + "/";
  // Every case must fail with reading_body false and a message ending in the listed reason,
  // including the empty method and the NUL in a value.
  const Case cases[] = {
      {Request(url, "GE T"), R"(invalid method "GE T")"},
      {Request(url, ""), R"(invalid method "")"},
      {Request(url, "GET", {{"X Y", "1"}}), R"(invalid header field name "X Y")"},
      {Request(url, "GET", {{"", "1"}}), R"(invalid header field name "")"},
      {Request(url, "GET", {{"X-Y", "a\r\nInjected: 1"}}),
       R"(invalid header field value for "X-Y")"},
      {Request(url, "GET", {{"X-Y", std::string("a\0b", 3)}}),
       R"(invalid header field value for "X-Y")"},
      {Request("ftp://127.0.0.1/"), R"(unsupported protocol scheme "ftp")"},
      {Request("/relative"), R"(unsupported protocol scheme "")"},
      {Request("http:///nohost"), "no Host in request URL"},
      {Request(url + "%zz"), R"(invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    auto outcome = Exchange(c.request);
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_THAT(outcome.error().error.message(), EndsWith(c.error));
    EXPECT_FALSE(outcome.error().reading_body);
  }
  // A tab is allowed in a value.
  EXPECT_TRUE(Exchange(Request(url, "GET", {{"X-Tab", "a\tb"}})).ok());
  // The single request counted is the tab case, so none of the ten refusals reached the origin.
  EXPECT_EQ(origin.request_count(), 1u);
}

TEST(HttpClientTest, RefusedConnectionIsCurlsCouldNotConnect) {
  std::string url;
  {
    OriginServer gone;
    url = gone.url() + "/";
  }
  // The origin's scope has closed, so its port refuses and curl reports it could not connect.
  auto outcome = Exchange(Request(url));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().error.code(),
            std::error_code(CURLE_COULDNT_CONNECT, CurlErrorCategory()));
  EXPECT_FALSE(outcome.error().reading_body);
}

TEST(HttpClientTest, TimeOutNamesThePhaseItEnded) {
  OriginServer silent([](const OriginRequest&) { return OriginResponse::Never(); });
  // Never sends nothing, so the 300 ms bound ends the exchange before headers arrive and
  // reading_body stays false.
  auto awaiting = Exchange(Request(silent.url() + "/", "GET", {}, 300ms));
  ASSERT_FALSE(awaiting.ok());
  EXPECT_THAT(awaiting.error().error.message(),
              EndsWith(" (client time-out exceeded while awaiting headers)"));
  EXPECT_EQ(awaiting.error().error.code(),
            std::error_code(CURLE_OPERATION_TIMEDOUT, CurlErrorCategory()));
  EXPECT_FALSE(awaiting.error().reading_body);

  OriginServer endless([](const OriginRequest&) { return OriginResponse::Streaming(); });
  // Streaming sends headers and then holds the body open, so the same bound ends it while reading
  // and reading_body turns true.
  auto reading = Exchange(Request(endless.url() + "/", "GET", {}, 300ms));
  ASSERT_FALSE(reading.ok());
  EXPECT_THAT(reading.error().error.message(),
              EndsWith(" (client time-out exceeded while reading body)"));
  EXPECT_TRUE(reading.error().reading_body);
}

TEST(HttpClientTest, BodyCutShortFailsWhileReadingBody) {
  OriginServer origin([](const OriginRequest&) {
    // 100 bytes are promised and 9 sent, which curl reports as a partial file, flagged as a
    // body-phase failure.
    return OriginResponse::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
  });
  auto outcome = Exchange(Request(origin.url() + "/"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().error.code(), std::error_code(CURLE_PARTIAL_FILE, CurlErrorCategory()));
  EXPECT_TRUE(outcome.error().reading_body);
}

TEST(HttpClientTest, ReusesPooledConnections) {
  OriginServer origin;
  asio::io_context loop;
  HttpClient client(loop.get_executor(), LocalOptions());
  auto three = [&]() -> asio::awaitable<int> {
    int ok = 0;
    // Three sequential exchanges on one client must share one connection, kept idle in the pool
    // between them.
    for (int i = 0; i < 3; ++i) ok += (co_await client.Do(Request(origin.url() + "/"))).ok();
    co_return ok;
  };
  EXPECT_EQ(RunOn(loop, three()), 3);
  EXPECT_EQ(origin.connection_count(), 1u);
}

// Many exchanges at once run on the one loop thread: the process gains no thread
// per exchange, and every exchange gets its own answer.
TEST(HttpClientTest, ManyConcurrentExchangesOnOneThread) {
  constexpr int kExchanges = 300;
  OriginServer origin(
      [](const OriginRequest& r) { return OriginResponse::Delayed(r.target, 200ms); });
  asio::io_context loop;
  HttpClient client(loop.get_executor(), LocalOptions());
  const int threads_before = ThreadCount();
  int matched = 0;
  int finished = 0;
  int peak_threads = 0;
  for (int i = 0; i < kExchanges; ++i) {
    asio::co_spawn(
        loop,
        [&, i]() -> asio::awaitable<void> {
          const std::string path = "/" + std::to_string(i);
          auto outcome = co_await client.Do(Request(origin.url() + path));
          matched += outcome.ok() && outcome->body == path;
          ++finished;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (finished < kExchanges && std::chrono::steady_clock::now() < deadline) {
    loop.run_one_for(50ms);
    // Sampled after every loop step so threads that exist only while exchanges run are still seen.
    peak_threads = std::max(peak_threads, ThreadCount());
  }
  EXPECT_EQ(matched, kExchanges);
  // At least 150 connections means exchanges overlapped; one by one, 300 × 200 ms would take a
  // minute, past the 20 s deadline.
  EXPECT_GE(origin.connection_count(), static_cast<std::size_t>(kExchanges) / 2)
      << "exchanges were serialised instead of running at once";
  // curl's resolver may add a thread or two; a thread per exchange would add hundreds.
  EXPECT_LE(peak_threads - threads_before, 4);
}

TEST(HttpClientTest, DestroyingTheClientAbandonsExchangesInFlight) {
  OriginServer silent([](const OriginRequest&) { return OriginResponse::Never(); });
  asio::io_context loop;
  bool resumed = false;
  {
    HttpClient client(loop.get_executor(), LocalOptions());
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          (void)co_await client.Do(Request(silent.url() + "/"));
          resumed = true;
        },
        [](std::exception_ptr) {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The client is kept until the request has reached the origin, so the exchange is truly in
    // flight when the client is destroyed.
    while (silent.request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
      loop.run_one_for(20ms);
    }
    ASSERT_EQ(silent.request_count(), 1u);
  }
  loop.restart();
  loop.run_for(100ms);
  // After the client is gone the awaiting coroutine must never resume, even with the loop run
  // again.
  EXPECT_FALSE(resumed);
}

// "localhost" reaches a server on either loopback address, whatever the hosts
// file says.
TEST(HttpClientTest, LocalhostReachesEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    OriginServer origin({}, address);
    auto outcome = Exchange(Request("http://localhost:" + std::to_string(origin.port()) + "/"));
    ASSERT_TRUE(outcome.ok()) << address << ": " << outcome.error().error.message();
    EXPECT_EQ(outcome->body, "ok");
  }
}

TEST(HttpClientTest, FollowsRedirectsUpToTenRequestsWhenAsked) {
  OriginServer origin([](const OriginRequest& r) {
    if (r.target == "/start") return OriginResponse::Redirect(302, "/end");
    if (r.target == "/end") return OriginResponse::Text("arrived");
    return OriginResponse::Redirect(301, r.target + "x");
  });
  // The update-check preset follows redirects. /start reaches /end in two requests, and /loop
  // keeps appending x until the client stops.
  auto options = HttpClientOptions::ForUpdateCheck();
  auto followed = Exchange(Request(origin.url() + "/start"), options);
  ASSERT_TRUE(followed.ok()) << followed.error().error.message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  // Only the final response's headers are kept, not those of the 302.
  EXPECT_THAT(followed->headers, ElementsAre(Pair("Content-Length", "7")));

  const std::size_t before = origin.request_count();
  auto endless = Exchange(Request(origin.url() + "/loop"), options);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().error.code(),
            std::error_code(CURLE_TOO_MANY_REDIRECTS, CurlErrorCategory()));
  // Counted from before, so only the loop's requests count, exactly ten before
  // CURLE_TOO_MANY_REDIRECTS.
  EXPECT_EQ(origin.request_count() - before, 10u);

  // Without following, the redirect itself is the answer.
  auto direct = Exchange(Request(origin.url() + "/start"));
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->status, 302);
}

TEST(HttpClientTest, ProbeOffersGzipAndDecompresses) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca\x2c\xe0"
      "\x02\x00\x86\x1f\x82\xa4\x0c\x00\x00\x00";
  OriginServer origin([](const OriginRequest&) {
    // sizeof minus 1 drops the terminating zero byte of the string literal, which is not part of
    // the compressed stream.
    return OriginResponse::Text(std::string(kGzip, sizeof kGzip - 1),
                                {{"Content-Encoding", "gzip"}});
  });
  // The health-probe preset sends Accept-Encoding: gzip and inflates the reply before returning
  // it.
  auto probe = Exchange(Request(origin.url() + "/health"), HttpClientOptions::ForHealthProbe());
  ASSERT_TRUE(probe.ok()) << probe.error().error.message();
  EXPECT_EQ(probe->body, "hello, gzip\n");
  EXPECT_EQ(origin.requests().at(0).Header("Accept-Encoding"), "gzip");

  // Not offered: the compressed bytes come back untouched.
  auto local = Exchange(Request(origin.url() + "/"));
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(local->body, std::string(kGzip, sizeof kGzip - 1));
}

// Sets (or, given nothing, removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied now, because the pointer from getenv may not stay valid after the
    // setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts the earlier value back, or unsets the variable if there was none before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is stored, so the name passed in must outlive the object; the cases pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The origin stands in for an HTTP proxy: a proxied request names the whole URL.
TEST(HttpClientTest, ProxyComesFromTheEnvironmentOnlyWhenAsked) {
  OriginServer proxy;
  ScopedEnv http_proxy("HTTP_PROXY", proxy.url());
  // An empty NO_PROXY exempts no host, so the probe preset sends its request to the origin with
  // the absolute URL in the request line.
  ScopedEnv no_proxy("NO_PROXY", "");
  auto probe = Exchange(Request("http://tunnel.example.invalid/health"),
                        HttpClientOptions::ForHealthProbe());
  ASSERT_TRUE(probe.ok()) << probe.error().error.message();
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_THAT(proxy.requests()[0].head,
              StartsWith("GET http://tunnel.example.invalid/health HTTP/1.1\r\n"));

  // The local client never takes a proxy, not even for a host that is not local.
  auto direct = Exchange(Request("http://tunnel.example.invalid/health", "GET", {}, 5s));
  // The .invalid name cannot resolve, so going direct fails, and the proxy still counts one
  // request.
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(proxy.request_count(), 1u);
}

// curl ignores SSL_CERT_FILE on its own; the client hands it over, and a CA file
// given in the options wins.
TEST(HttpClientTest, TlsTrustComesFromSslCertFileOrTheOptions) {
  // A test CA signs the fake service's certificate. SSL_CERT_DIR is removed for the whole case so
  // that only the file or the option can supply trust.
  testing::TestCa ca;
  testing::FakeTunnelService::Options tls;
  tls.tls = &ca;
  testing::FakeTunnelService service(tls);
  service.SetHttpHandler([](const std::string&) {
    return testing::FakeTunnelService::PlainResponse{200, "healthy"};
  });
  const std::string url = "https://localhost:" + std::to_string(service.port()) + "/health";
  ScopedEnv no_dir("SSL_CERT_DIR", std::nullopt);
  {
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    // With neither SSL_CERT_FILE nor a CA option, the peer certificate fails verification.
    auto untrusted = Exchange(Request(url), HttpClientOptions::ForHealthProbe());
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().error.code(),
              std::error_code(CURLE_PEER_FAILED_VERIFICATION, CurlErrorCategory()));

    auto options = HttpClientOptions::ForHealthProbe();
    // The CA option alone, with SSL_CERT_FILE still unset, is enough for the probe preset.
    options.ca_file = ca.ca_file();
    auto with_option = Exchange(Request(url), options);
    ASSERT_TRUE(with_option.ok()) << with_option.error().error.message();
    EXPECT_EQ(with_option->body, "healthy");
  }
  // Now the environment file alone supplies trust, here for the update-check preset.
  ScopedEnv file("SSL_CERT_FILE", ca.ca_file());
  auto trusted = Exchange(Request(url), HttpClientOptions::ForUpdateCheck());
  ASSERT_TRUE(trusted.ok()) << trusted.error().error.message();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "healthy");
}

}  // namespace
}  // namespace vesperil::platform
