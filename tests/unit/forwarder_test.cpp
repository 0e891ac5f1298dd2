/*
 * Drives the client Forwarder end to end against a local OriginServer, checking both what the
 * origin receives and what Forward hands back. ForwardTo gives every call a fresh io_context and
 * forwarder and pumps the loop until the coroutine stores an outcome or 20 s pass, so cases share
 * no connections. The suites cover request shaping: path escaping, base64 bodies, and dropped
 * derived or hop-by-hop headers. They cover response shaping: first header values, and text versus
 * base64 bodies. They also cover redirect following with its ten-request cap, credential and
 * Referer rules, the overall time bound, and the exact wording of failures found before, during
 * and after the exchange.
 */
#include "internal/client/forwarder.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <random>
#include <string>

#include "internal/platform/base64.hpp"
#include "tests/support/origin_server.hpp"

namespace vesperil::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::HeaderMap;
using protocol::HTTPRequestPayload;
using protocol::HTTPResponsePayload;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::OriginRequest;
using testing::OriginResponse;
using testing::OriginServer;
using ::testing::Pair;
using ::testing::StartsWith;

using Outcome = Result<HTTPResponsePayload>;

// Builds a request payload field by field; the defaults give no headers, an empty body and an
// empty BodyEncoding, which the cases treat as a text body sent as it is.
HTTPRequestPayload Payload(std::string method, std::string path, HeaderMap headers = {},
                           std::string body = "", std::string encoding = "") {
  HTTPRequestPayload p;
  p.Method = std::move(method);
  p.Path = std::move(path);
  p.Headers = std::move(headers);
  p.Body = std::move(body);
  p.BodyEncoding = std::move(encoding);
  return p;
}

std::string LocalAddr(const OriginServer& origin) {
  return "http://localhost:" + std::to_string(origin.port());
}

// Runs one Forward on a fresh forwarder for `localAddr`, for at most 20 s.
Outcome ForwardTo(const std::string& localAddr, HTTPRequestPayload req,
                  ForwarderTiming timing = {}) {
  asio::io_context loop;
  auto forwarder = NewForwarder(loop.get_executor(), localAddr, timing);
  std::optional<Outcome> outcome;
  auto run = [&]() -> asio::awaitable<void> {
    outcome.emplace(co_await forwarder->Forward(std::move(req)));
  };
  // The completion handler rethrows, so an exception escaping Forward surfaces from run_one_for
  // and fails the case instead of being dropped.
  asio::co_spawn(loop, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!outcome && std::chrono::steady_clock::now() < deadline) loop.run_one_for(50ms);
  // Running out of time becomes an ordinary error outcome, which the caller's ok() assertion
  // reports with this message.
  if (!outcome) return Error("Forward did not finish in time");
  return std::move(*outcome);
}

Outcome ForwardTo(const OriginServer& origin, HTTPRequestPayload req, ForwarderTiming timing = {}) {
  return ForwardTo(LocalAddr(origin), std::move(req), timing);
}

// The default User-Agent the origin should see when the payload brings none: "libcurl/" followed
// by the version string of the curl library actually loaded.
const std::string kAgent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;

// One parameterised case: the payload to forward, the exact request line expected, headers to
// check by value, and the exact body bytes the origin must receive.
struct ReceivedCase {
  const char* name;
  HTTPRequestPayload payload;
  std::string request_line;
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;  // nullopt: absent
  std::string body;
};

class ReceivedTest : public ::testing::TestWithParam<ReceivedCase> {};

TEST_P(ReceivedTest, LocalServerReceives) {
  const ReceivedCase& c = GetParam();
  OriginServer origin;
  auto outcome = ForwardTo(origin, c.payload);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  ASSERT_EQ(origin.request_count(), 1u);
  const OriginRequest got = origin.requests()[0];
  EXPECT_THAT(got.head, StartsWith(c.request_line + "\r\n"));
  // Host always comes from the local address and appears once, even when the payload carries its
  // own Host entry.
  EXPECT_EQ(got.Header("Host"), "localhost:" + std::to_string(origin.port()));
  EXPECT_EQ(got.Count("Host"), 1u);
  for (const auto& [name, value] : c.headers) EXPECT_EQ(got.Header(name), value) << name;
  // None of these four may reach the origin in any case, including the one whose payload itself
  // supplies Transfer-Encoding.
  for (const char* added : {"Accept", "Expect", "Content-Type", "Transfer-Encoding"}) {
    EXPECT_FALSE(got.Header(added)) << added;
  }
  EXPECT_EQ(got.body, c.body);
}

// AllEmpty shows an empty method becoming GET and an empty path becoming /. The escaping case
// shows the space, the two UTF-8 bytes and the quotes percent-encoded in upper-case hex, while the
// fragment is never sent. The two empty base64 cases show POST sending Content-Length 0 and DELETE
// sending none. Base64BodyDecoded shows the CRLF inside the encoded text being skipped and 4 raw
// bytes going out. Only the lower-case "base64" decodes. In the hop-by-hop case the lower-case
// keep-alive is dropped, and x-custom-NAME arrives canonicalised as X-Custom-Name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedTest,
    ::testing::Values(
        ReceivedCase{"AllEmpty",
                     Payload("", ""),
                     "GET / HTTP/1.1",
                     {{"Content-Length", std::nullopt},
                      {"User-Agent", kAgent},
                      {"Accept-Encoding", std::nullopt}},
                     ""},
        ReceivedCase{"QueryKeptByteForByte",
                     Payload("GET", "/search?q=a+b&x=%2F"),
                     "GET /search?q=a+b&x=%2F HTTP/1.1",
                     {},
                     ""},
        ReceivedCase{"ForbiddenBytesEscapedFragmentDropped",
                     Payload("GET", "/a b/caf\xc3\xa9?q=\"x\"#frag"),
                     "GET /a%20b/caf%C3%A9?q=%22x%22 HTTP/1.1",
                     {},
                     ""},
        ReceivedCase{"DotSegmentsLeftToTheServer",
                     Payload("GET", "/a/../b"),
                     "GET /a/../b HTTP/1.1",
                     {},
                     ""},
        ReceivedCase{"PostEmptyBase64",
                     Payload("POST", "/p", {}, "", "base64"),
                     "POST /p HTTP/1.1",
                     {{"Content-Length", "0"}},
                     ""},
        ReceivedCase{"DeleteEmptyBase64",
                     Payload("DELETE", "/p", {}, "", "base64"),
                     "DELETE /p HTTP/1.1",
                     {{"Content-Length", std::nullopt}},
                     ""},
        ReceivedCase{"Base64BodyDecoded",
                     Payload("PUT", "/p", {}, "AAEC\r\n/w==", "base64"),
                     "PUT /p HTTP/1.1",
                     {{"Content-Length", "4"}},
                     std::string("\x00\x01\x02\xff", 4)},
        ReceivedCase{"UpperCaseEncodingMeansText",
                     Payload("POST", "/p", {}, "aGk=", "BASE64"),
                     "POST /p HTTP/1.1",
                     {{"Content-Length", "4"}},
                     "aGk="},
        ReceivedCase{"MethodSentAsWritten", Payload("purge", "/p"), "purge /p HTTP/1.1", {}, ""},
        ReceivedCase{"DerivedAndHopByHopEntriesHaveNoEffect",
                     Payload("POST", "/p",
                             {{"Host", "evil.example"},
                              {"Content-Length", "999"},
                              {"Transfer-Encoding", "chunked"},
                              {"Trailer", "X-T"},
                              {"Connection", "close"},
                              {"Upgrade", "websocket"},
                              {"keep-alive", "timeout=5"},
                              {"TE", "trailers"},
                              {"x-custom-NAME", "kept"},
                              {"Accept-Encoding", "gzip"}},
                             "hello"),
                     "POST /p HTTP/1.1",
                     {{"Content-Length", "5"},
                      {"Connection", std::nullopt},
                      {"Upgrade", std::nullopt},
                      {"Keep-Alive", std::nullopt},
                      {"TE", std::nullopt},
                      {"Trailer", std::nullopt},
                      {"X-Custom-Name", "kept"},
                      {"Accept-Encoding", "gzip"}},
                     "hello"},
        ReceivedCase{"OwnUserAgent",
                     Payload("GET", "/", {{"User-Agent", "curl/8.0"}}),
                     "GET / HTTP/1.1",
                     {{"User-Agent", "curl/8.0"}},
                     ""},
        ReceivedCase{"EmptyUserAgentMeansNone",
                     Payload("GET", "/", {{"User-Agent", ""}}),
                     "GET / HTTP/1.1",
                     {{"User-Agent", std::nullopt}},
                     ""}),
    [](const auto& info) { return info.param.name; });

// Each pair is a Content-Type and whether isTextContent treats it as text; matching ignores case,
// as TEXT/PLAIN shows, but a leading space defeats it and an empty type is not text.
TEST(IsTextContentTest, FollowsTheTable) {
  const std::pair<const char*, bool> cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/PLAIN", true},
      {"text/css", true},
      {"application/json", true},
      {"application/problem+json", true},
      {"application/javascript", true},
      {"image/svg+xml", true},
      {"application/xhtml+xml", true},
      {"application/xml", true},
      {"multipart/form-data; boundary=xmlpart", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"application/pdf", false},
      {"application/wasm", false},
      {"application/x-www-form-urlencoded", false},
      {"", false},
      {" text/html", false},  // "begins with" is meant literally
  };
  for (const auto& [type, text] : cases) EXPECT_EQ(isTextContent(type), text) << type;
}

// The match is exact and case-sensitive: lower-case connection, Te, the singular Trailer and the
// empty name all return false.
TEST(IsHopByHopHeaderTest, ExactlyTheEightNamesAsWritten) {
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                           "TE", "Trailers", "Transfer-Encoding", "Upgrade"}) {
    EXPECT_TRUE(isHopByHopHeader(name)) << name;
  }
  for (const char* name : {"Trailer", "connection", "Te", "Content-Length", "Host", ""}) {
    EXPECT_FALSE(isHopByHopHeader(name)) << name;
  }
}

// The origin answers chunked, with two Set-Cookie lines differing only in case. Forward keeps one
// entry per canonical name with its first value. It drops Transfer-Encoding, Connection and
// Keep-Alive, and keeps X-Empty as an empty string.
TEST(ForwardAnswerTest, KeepsFirstValuesOfEndToEndHeaders) {
  OriginServer origin([](const OriginRequest&) {
    return OriginResponse::Raw(
        "HTTP/1.1 201 Created\r\n"
        "Content-Type: application/json\r\n"
        "Set-Cookie: a=1\r\n"
        "set-cookie: b=2\r\n"
        "Transfer-Encoding: chunked\r\n"
        "Connection: keep-alive\r\n"
        "Keep-Alive: timeout=5\r\n"
        "X-Empty:\r\n"
        "\r\n"
        "7\r\n{\"a\":1}\r\n0\r\n\r\n");
  });
  auto outcome = ForwardTo(origin, Payload("GET", "/"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome->StatusCode, 201);
  EXPECT_THAT(outcome->Headers, ElementsAre(Pair("Content-Type", "application/json"),
                                            Pair("Set-Cookie", "a=1"), Pair("X-Empty", "")));
  EXPECT_EQ(outcome->Body, "{\"a\":1}");
  // application/json counts as text, so the decoded chunk is relayed as it is and BodyEncoding
  // stays empty.
  EXPECT_EQ(outcome->BodyEncoding, "");
}

// The response Content-Type alone picks plain text or base64. A missing type means base64 even for
// an empty body. Gzip bytes labelled text/plain travel undecoded as text. Non-UTF-8 bytes under a
// text type are not altered.
TEST(ForwardAnswerTest, ChoosesTextOrBase64ByContentType) {
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\x04\x00", 14);
  struct Case {
    OriginResponse response;
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {OriginResponse::Text(""), "", "base64"},  // no Content-Type, empty body
      {OriginResponse::Text(std::string("\x89PNG\0", 5), {{"Content-Type", "image/png"}}),
       "iVBORwA=", "base64"},
      {OriginResponse::Text("<svg/>", {{"Content-Type", "image/svg+xml"}}), "<svg/>", ""},
      // Bytes that are not UTF-8 travel as they are; the JSON writer deals with them.
      {OriginResponse::Text("caf\xe9", {{"Content-Type", "text/html; charset=latin1"}}), "caf\xe9",
       ""},
      // Relayed compressed, as text, since the type says text.
      {OriginResponse::Text(gzip, {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}}),
       gzip, ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own origin, so request and connection counts never carry over between
    // cases.
    OriginServer origin([&](const OriginRequest&) { return c.response; });
    auto outcome = ForwardTo(origin, Payload("GET", "/"));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->Body, c.body);
    EXPECT_EQ(outcome->BodyEncoding, c.encoding);
  }
}

// A 6 MiB pseudo-random body, 6 << 20 = 6,291,456 bytes from a fixed seed so a failure repeats,
// goes out base64-encoded. It is decoded before sending, echoed back as octet-stream, and must
// return encoded identically.
TEST(ForwardAnswerTest, LargeBinaryBodiesRoundTrip) {
  std::string bytes(6 << 20, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  const std::string encoded = platform::Base64Encode(bytes);
  OriginServer echo([](const OriginRequest& r) {
    return OriginResponse::Text(r.body, {{"Content-Type", "application/octet-stream"}});
  });
  auto outcome = ForwardTo(echo, Payload("POST", "/echo", {}, encoded, "base64"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  // Content-Length must be the decoded size, not the length of the base64 text, which is about a
  // third larger.
  EXPECT_EQ(echo.requests().at(0).Header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(outcome->BodyEncoding, "base64");
  // Compared inside EXPECT_TRUE so a mismatch prints one short line instead of megabytes of both
  // strings.
  EXPECT_TRUE(outcome->Body == encoded) << "body differs after the round trip";
}

// The origin listens on one loopback family per pass while the forwarder always dials localhost;
// both families must answer with the default body "ok".
TEST(ForwardTest, ReachesLocalhostOnEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    OriginServer origin({}, address);
    auto outcome = ForwardTo(origin, Payload("GET", "/"));
    ASSERT_TRUE(outcome.ok()) << address << ": " << outcome.error().message();
    EXPECT_EQ(outcome->Body, "ok");
  }
}

// 301 and 302 turn POST into GET, and 303 turns PUT into GET, each dropping the body. HEAD stays
// HEAD under 302. 307 and 308 keep both method and body. 300 and 304 are returned as they are,
// after one request.
TEST(ForwardRedirectTest, FollowsLikeStandardClients) {
  struct Case {
    int status;
    std::string method;
    std::string body;
    std::string follow_line;  // empty: not followed, the redirect itself is the answer
    std::string follow_body;
  };
  const Case cases[] = {
      {301, "POST", "data", "GET /final HTTP/1.1", ""},
      {302, "POST", "data", "GET /final HTTP/1.1", ""},
      {303, "PUT", "data", "GET /final HTTP/1.1", ""},
      {302, "HEAD", "", "HEAD /final HTTP/1.1", ""},
      {307, "POST", "data", "POST /final HTTP/1.1", "data"},
      {308, "PATCH", "data", "PATCH /final HTTP/1.1", "data"},
      {300, "GET", "", "", ""},
      {304, "GET", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    OriginServer origin([&](const OriginRequest& r) {
      if (r.target == "/start") return OriginResponse::Redirect(c.status, "/final");
      return OriginResponse::Text("final", {{"Content-Type", "text/plain"}});
    });
    auto outcome = ForwardTo(origin, Payload(c.method, "/start", {{"X-Kept", "1"}}, c.body));
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    if (c.follow_line.empty()) {
      EXPECT_EQ(outcome->StatusCode, c.status);
      EXPECT_EQ(origin.request_count(), 1u);
      continue;
    }
    EXPECT_EQ(outcome->StatusCode, 200);
    ASSERT_EQ(origin.request_count(), 2u);
    const OriginRequest follow = origin.requests()[1];
    EXPECT_THAT(follow.head, StartsWith(c.follow_line + "\r\n"));
    EXPECT_EQ(follow.body, c.follow_body);
    // A follow-up without a body carries no Content-Length, while one replaying "data" carries 4.
    EXPECT_EQ(
        follow.Header("Content-Length"),
        c.follow_body.empty() ? std::nullopt : std::optional(std::to_string(c.follow_body.size())));
    // Ordinary headers such as X-Kept carry over, and Referer is set to the URL that answered with
    // the redirect.
    EXPECT_EQ(follow.Header("X-Kept"), "1");
    EXPECT_EQ(follow.Header("Referer"), LocalAddr(origin) + "/start");
  }
}

TEST(ForwardRedirectTest, RedirectWithoutLocationIsRelayed) {
  // A 302 without Location cannot be followed, so it is the answer and only one request reaches
  // the origin.
  OriginServer origin([](const OriginRequest&) { return OriginResponse::Text("moved", {}, 302); });
  auto outcome = ForwardTo(origin, Payload("GET", "/"));
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->StatusCode, 302);
  EXPECT_EQ(origin.request_count(), 1u);
}

TEST(ForwardRedirectTest, StopsAfterTenRequests) {
  OriginServer origin([](const OriginRequest& r) {
    // Each Location is "/r" plus the length of the current target. "/" has length 1 and leads to
    // /r1. "/r1" has length 3 and leads to /r3, and "/r3" leads to itself, so the chain never ends
    // on its own.
    return OriginResponse::Redirect(302, "/r" + std::to_string(r.target.size()));
  });
  // The message keeps the method exactly as the payload wrote it, lower-case post, and quotes the
  // final Location as the origin wrote it rather than a resolved URL.
  auto outcome = ForwardTo(origin, Payload("post", "/"));
  ASSERT_FALSE(outcome.ok());
  // Ten requests, "/" then "/r1", "/r2", "/r3" ... "/r3"; the last Location as written.
  EXPECT_EQ(outcome.error().message(), R"(post "/r3": stopped after 10 redirects)");
  EXPECT_EQ(origin.request_count(), 10u);
}

TEST(ForwardRedirectTest, UnparsableLocationFails) {
  OriginServer origin([](const OriginRequest&) { return OriginResponse::Redirect(302, "/%zz"); });
  // The failure comes only after the first request, when the Location is parsed. The method reads
  // Post: its first letter is kept and the rest lower-cased, as GET becomes Get elsewhere while
  // delete and post stay as written.
  auto outcome = ForwardTo(origin, Payload("POST", "/start"));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(
      outcome.error().message(),
      "Post \"" + LocalAddr(origin) +
          R"(/start": failed to parse Location header "/%zz": parse "/%zz": invalid URL escape "%zz")");
}

// Credentials stay with the first host and its subdomains: once a follow-up leaves
// them, they are gone for the rest of the chain.
TEST(ForwardRedirectTest, DropsCredentialsFromTheFirstOtherHostOn) {
  OriginServer origin;
  // The same server reached through its numeric address counts as a different host from localhost,
  // which lets one origin play both hosts.
  const std::string other = "http://127.0.0.1:" + std::to_string(origin.port());
  const std::string local = LocalAddr(origin);
  origin.SetHandler([&](const OriginRequest& r) {
    if (r.target == "/start") return OriginResponse::Redirect(302, "/same");
    if (r.target == "/same") return OriginResponse::Redirect(307, other + "/other");
    if (r.target == "/other") return OriginResponse::Redirect(302, local + "/back");
    return OriginResponse::Text("done");
  });
  auto outcome = ForwardTo(origin, Payload("GET", "/start",
                                           {{"Authorization", "Bearer t"},
                                            {"Cookie", "s=1"},
                                            {"Cookie2", "x"},
                                            {"Www-Authenticate", "Basic"},
                                            {"X-Kept", "1"}}));
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  const auto got = origin.requests();
  ASSERT_EQ(got.size(), 4u);
  // Credentials reach /start and /same only. /back returns to localhost but stays stripped,
  // because the chain has already left the first host.
  const std::pair<const char*, bool> expected[] = {
      {"/start", true}, {"/same", true}, {"/other", false}, {"/back", false}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].target);
    EXPECT_EQ(got[i].target, expected[i].first);
    for (const char* name : {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"}) {
      EXPECT_EQ(got[i].Header(name).has_value(), expected[i].second) << name;
    }
    EXPECT_EQ(got[i].Header("X-Kept"), "1");
  }
  EXPECT_EQ(got[2].Header("Host"), "127.0.0.1:" + std::to_string(origin.port()));
  EXPECT_EQ(got[2].Header("Referer"), local + "/same");
  EXPECT_EQ(got[3].Header("Referer"), other + "/other");
}

// When the caller sent its own Referer, the follow-up keeps that single value instead of adding or
// replacing it with the redirecting URL.
TEST(ForwardRedirectTest, KeepsTheCallersOwnReferer) {
  OriginServer origin([](const OriginRequest& r) {
    if (r.target == "/start") return OriginResponse::Redirect(302, "/final");
    return OriginResponse::Text("done");
  });
  auto outcome =
      ForwardTo(origin, Payload("GET", "/start", {{"Referer", "https://public.example/page"}}));
  ASSERT_TRUE(outcome.ok());
  ASSERT_EQ(origin.request_count(), 2u);
  EXPECT_EQ(origin.requests()[1].Header("Referer"), "https://public.example/page");
  EXPECT_EQ(origin.requests()[1].Count("Referer"), 1u);
}

TEST(ForwardRedirectTest, OverallBoundCoversTheWholeChain) {
  // Every response waits 250 ms. /start answers near 250 ms, and /next would answer near 500 ms,
  // past the 400 ms overall bound. So the error names /next, showing that the bound covers the
  // whole chain rather than each request.
  OriginServer origin([](const OriginRequest& r) {
    OriginResponse response = OriginResponse::Redirect(302, "/next");
    if (r.target == "/next") response = OriginResponse::Text("late");
    response.delay = 250ms;
    return response;
  });
  // connect stays at 5 s so only the overall bound can end the exchange.
  auto outcome = ForwardTo(origin, Payload("GET", "/start"), {.connect = 5s, .overall = 400ms});
  ASSERT_FALSE(outcome.ok());
  EXPECT_THAT(outcome.error().message(), StartsWith("Get \"" + LocalAddr(origin) + "/next\": "));
  EXPECT_THAT(outcome.error().message(),
              EndsWith("(client time-out exceeded while awaiting headers)"));
}

// Failures found before the exchange send nothing, not even a connection.
TEST(ForwardFailureTest, RefusedBeforeAnythingIsSent) {
  OriginServer origin;
  const std::string local = LocalAddr(origin);
  struct Case {
    HTTPRequestPayload payload;
    std::string error;
  };
  // Paths are appended to the local address as plain text, so they can alter the authority. "abc"
  // lands inside the port. "0/" makes the port the real port followed by 0, while ":1/" and
  // "@evil.example/" change the port or host. Each is refused before dialing rather than sent
  // elsewhere.
  const Case cases[] = {
      {Payload("POST", "/", {}, "ab!d", "base64"), "illegal base64 data at input byte 2"},
      {Payload("GET", "/%zz"), "parse \"" + local + R"(/%zz": invalid URL escape "%zz")"},
      {Payload("GET", "/a\nb"), "parse \"" + local + R"(/a\nb": invalid control character in URL)"},
      {Payload("GET", "abc"), "parse \"" + local + "abc\": invalid port \":" +
                                  std::to_string(origin.port()) + "abc\" after host"},
      {Payload("GET", "0/"), "forward target \"" + local + "0/\" leaves the local server " + local},
      {Payload("GET", ":1/"),
       "forward target \"" + local + ":1/\" leaves the local server " + local},
      {Payload("GET", "@evil.example/"),
       "forward target \"" + local + "@evil.example/\" leaves the local server " + local},
      {Payload("GE T", "/"), R"(invalid method "GE T")"},
      {Payload("GET", "/", {{"X Y", "1"}}),
       "Get \"" + local + R"(/": invalid header field name "X Y")"},
      {Payload("POST", "/", {{"X-Y", "a\r\nInjected: 1"}}),
       "Post \"" + local + R"(/": invalid header field value for "X-Y")"},
  };
  for (const Case& c : cases) {
    auto outcome = ForwardTo(origin, c.payload);
    ASSERT_FALSE(outcome.ok()) << c.error;
    EXPECT_EQ(outcome.error().message(), c.error);
  }
  // Across all ten cases no connection reached the origin, so every refusal happened before
  // dialing.
  EXPECT_EQ(origin.connection_count(), 0u);
}

TEST(ForwardFailureTest, ExchangeFailuresNameMethodAndUrl) {
  std::string closed;
  {
    OriginServer gone;
    // The origin is destroyed at the end of this scope, leaving a port nothing listens on.
    closed = LocalAddr(gone);
  }
  auto refused = ForwardTo(closed, Payload("delete", "/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("delete \"" + closed + "/x\": "));
  // The curl code stays the error's code, with a cause attached, beneath a message naming method
  // and URL.
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().code(),
            std::error_code(CURLE_COULDNT_CONNECT, platform::CurlErrorCategory()));

  // This origin sends no bytes in reply, so the exchange fails before any status line.
  OriginServer hangs_up([](const OriginRequest&) { return OriginResponse::Raw(""); });
  auto nothing = ForwardTo(hangs_up, Payload("GET", "/"));
  ASSERT_FALSE(nothing.ok());
  EXPECT_THAT(nothing.error().message(), StartsWith("Get \"" + LocalAddr(hangs_up) + "/\": "));

  OriginServer silent([](const OriginRequest&) { return OriginResponse::Never(); });
  // An empty method and path are reported as Get with the bare local address.
  auto timed_out = ForwardTo(silent, Payload("", ""), {.connect = 5s, .overall = 300ms});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_THAT(timed_out.error().message(), StartsWith("Get \"" + LocalAddr(silent) + "\": "));
  EXPECT_THAT(timed_out.error().message(),
              EndsWith(" (client time-out exceeded while awaiting headers)"));
}

// Once the headers are in, a failure is the body read's own error.
TEST(ForwardFailureTest, BodyFailuresAreTheReadError) {
  OriginServer endless([](const OriginRequest&) { return OriginResponse::Streaming(); });
  auto streaming = ForwardTo(endless, Payload("GET", "/events"), {.connect = 5s, .overall = 300ms});
  ASSERT_FALSE(streaming.ok());
  // Unlike exchange failures, a failure while reading the body carries no method and URL prefix,
  // so /events must not appear in it.
  EXPECT_THAT(streaming.error().message(),
              EndsWith("(client time-out exceeded while reading body)"));
  EXPECT_THAT(streaming.error().message(), ::testing::Not(HasSubstr("/events")));

  OriginServer cut([](const OriginRequest&) {
    return OriginResponse::Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  auto partial = ForwardTo(cut, Payload("GET", "/"));
  ASSERT_FALSE(partial.ok());
  // The origin promises 10 bytes and sends 3, which curl reports as a partial file; again the
  // message does not start with the method.
  EXPECT_EQ(partial.error().code(),
            std::error_code(CURLE_PARTIAL_FILE, platform::CurlErrorCategory()));
  EXPECT_THAT(partial.error().message(), ::testing::Not(StartsWith("Get ")));
}

// A failure leaves the forwarder and its pool usable, and the connection it happened
// on is not used again.
TEST(ForwardFailureTest, ForwarderStaysUsableAfterFailures) {
  OriginServer origin([](const OriginRequest& r) {
    if (r.target == "/cut")
      return OriginResponse::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab");
    return OriginResponse::Text("fine");
  });
  asio::io_context loop;
  auto forwarder = NewForwarder(loop.get_executor(), LocalAddr(origin));
  std::vector<bool> results;
  auto run = [&]() -> asio::awaitable<void> {
    for (const char* path : {"/a", "/cut", "/b", "/c"}) {
      auto outcome = co_await forwarder->Forward(Payload("GET", path));
      results.push_back(outcome.ok());
    }
  };
  asio::co_spawn(loop, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (results.size() < 4 && std::chrono::steady_clock::now() < deadline) loop.run_one_for(50ms);
  EXPECT_THAT(results, ElementsAre(true, false, true, true));
  // /a and /cut share a connection, which dies with /cut; /b and /c share the next.
  EXPECT_EQ(origin.connection_count(), 2u);
}

}  // namespace
}  // namespace vesperil::client
