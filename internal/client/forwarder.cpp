#include "internal/client/forwarder.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/platform/base64.hpp"
#include "internal/platform/http_headers.hpp"
#include "internal/platform/http_quote.hpp"
#include "internal/platform/offload.hpp"

namespace vesperil::client {
namespace {

namespace asio = boost::asio;
using platform::Quote;
using namespace std::chrono_literals;

constexpr std::array<std::string_view, 8> kHopByHopHeaders = {
    "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Trailers",   "Transfer-Encoding",  "Upgrade"};

// Requests made for one exchange, redirects included.
constexpr int kMaxRequests = 10;

// Bodies larger than this are encoded and decoded on the offload thread, so the
// event loop (and the tunnel's pings with it) never waits on them.
constexpr std::size_t kOffloadAbove = 64 * 1024;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// A hop-by-hop name in any letter case: "connection" means what "Connection" does.
bool IsHopByHopName(std::string_view name) {
  return std::any_of(kHopByHopHeaders.begin(), kHopByHopHeaders.end(),
                     [&](std::string_view hop) { return EqualsIgnoreCase(name, hop); });
}

// Entries that the HTTP layer derives from the request itself; the payload's own
// values for them have no effect.
bool IsDerivedHeader(std::string_view canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// Set on the first request only while it stays on the first host or its subdomains.
bool IsSensitiveHeader(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "Www-Authenticate" || canonical == "Cookie" ||
         canonical == "Cookie2";
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  // An IPv6 literal is not a host name; its zone must not count as a suffix.
  if (sub.find_first_of(":%") != std::string_view::npos) return false;
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get" for an empty method, otherwise the method with every letter after the
// first in lower case ("POST" gives "Post").
std::string Operation(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  std::transform(op.begin() + 1, op.end(), op.begin() + 1, Lower);
  return op;
}

const std::string* FirstValue(const platform::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

platform::HttpClientOptions LocalClientOptions(const ForwarderTiming& timing) {
  platform::HttpClientOptions options;
  options.connect_timeout = timing.connect;
  options.timeout = timing.overall;
  options.tcp_keepalive = 30s;
  options.happy_eyeballs = 300ms;
  options.max_idle_connections = 100;
  options.max_idle_time = 90s;
  return options;
}

// The payload's headers as the local request carries them: hop-by-hop and derived
// entries dropped, names canonical, a later entry replacing an earlier one that
// folds to the same name.
platform::HttpHeaders RequestHeaders(const protocol::HeaderMap& entries) {
  platform::HttpHeaders headers;
  for (const auto& [name, value] : entries) {
    if (IsHopByHopName(name)) continue;
    std::string key = platform::CanonicalHeaderKey(name);
    if (IsDerivedHeader(key)) continue;
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& header) { return header.first == key; });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(std::move(key), value);
    }
  }
  return headers;
}

asio::awaitable<Result<std::string>> DecodeBody(std::string text) {
  if (text.size() <= kOffloadAbove) co_return platform::Base64Decode(text);
  auto decode = [text = std::move(text)] { return platform::Base64Decode(text); };
  co_return co_await platform::Offload(std::move(decode));
}

asio::awaitable<std::string> EncodeBody(std::string raw) {
  // Received into a buffer with room for its encoding (see body_capacity), a large
  // answer is encoded where it lies and never exists twice.
  if (raw.size() <= kOffloadAbove) {
    platform::Base64EncodeInPlace(raw);
    co_return raw;
  }
  auto encode = [raw = std::move(raw)]() mutable {
    platform::Base64EncodeInPlace(raw);
    return std::move(raw);
  };
  co_return co_await platform::Offload(std::move(encode));
}

}  // namespace

bool isHopByHopHeader(std::string_view header) {
  return std::find(kHopByHopHeaders.begin(), kHopByHopHeaders.end(), header) !=
         kHopByHopHeaders.end();
}

bool isTextContent(std::string_view contentType) {
  std::string lower(contentType);
  std::transform(lower.begin(), lower.end(), lower.begin(), Lower);
  const std::string_view v = lower;
  return v.starts_with("text/") || v.find("json") != v.npos || v.find("javascript") != v.npos ||
         v.find("xml") != v.npos || v.find("css") != v.npos;
}

Forwarder::Forwarder(asio::any_io_executor executor, std::string localAddr, ForwarderTiming timing)
    : localAddr_(std::move(localAddr)),
      timing_(timing),
      httpClient_(std::move(executor), LocalClientOptions(timing)) {
  if (auto parsed = platform::ParseUrl(localAddr_)) local_ = std::move(parsed).value();
}

std::unique_ptr<Forwarder> NewForwarder(asio::any_io_executor executor, std::string localAddr,
                                        ForwarderTiming timing) {
  return std::make_unique<Forwarder>(std::move(executor), std::move(localAddr), timing);
}

asio::awaitable<Result<protocol::HTTPResponsePayload>> Forwarder::Forward(
    protocol::HTTPRequestPayload req) {
  // 1. The body, decoded when marked as base64 (exactly so, in lower case).
  std::string body;
  if (req.BodyEncoding == "base64") {
    auto decoded = co_await DecodeBody(std::move(req.Body));
    if (!decoded) co_return std::move(decoded).error();
    body = std::move(decoded).value();
  } else {
    body = std::move(req.Body);
  }

  // 2. The target: the path appended to the local address, which it may not leave.
  const std::string target = localAddr_ + req.Path;
  auto first = platform::ParseUrl(target);
  if (!first) co_return std::move(first).error();
  if (!local_ || first->userinfo || first->Hostname() != local_->Hostname() ||
      first->Port() != local_->Port()) {
    co_return Error("forward target " + Quote(target) + " leaves the local server " + localAddr_);
  }

  // 3. and 4. Method and headers.
  std::string method = req.Method.empty() ? "GET" : req.Method;
  if (auto ok = platform::ValidateMethod(method); !ok) co_return std::move(ok).error();
  const platform::HttpHeaders headers = RequestHeaders(req.Headers);
  const bool has_referer = FirstValue(headers, "Referer") != nullptr;

  // 5. The exchange, following redirects the way common HTTP clients do, within
  // one overall bound.
  const std::string op = Operation(req.Method);
  const std::string first_host = first->Hostname();
  const auto deadline = std::chrono::steady_clock::now() + timing_.overall;
  platform::Url url = std::move(first).value();
  bool send_body = true;
  bool strip_sensitive = false;
  std::optional<std::string> referer;
  platform::HttpResponse response;
  for (int requests = 1;; ++requests) {
    platform::HttpRequest request;
    request.method = method;
    request.url = url.RequestUrl();
    for (const auto& header : headers) {
      if (strip_sensitive && IsSensitiveHeader(header.first)) continue;
      request.headers.push_back(header);
    }
    if (referer) request.headers.emplace_back("Referer", *referer);
    if (send_body) request.body = body;
    request.body_capacity = &platform::Base64InPlaceCapacity;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    request.timeout = std::max(left, std::chrono::milliseconds(1));

    auto outcome = co_await httpClient_.Do(std::move(request));
    if (!outcome) {
      // 6. A body that fails half-way is the read's error alone.
      if (outcome.error().reading_body) co_return std::move(outcome.error().error);
      co_return Error::Wrap(op + " " + Quote(url.String()), std::move(outcome.error().error));
    }
    response = std::move(outcome).value();
    if (!IsFollowedRedirect(response.status)) break;
    const std::string* location = FirstValue(response.headers, "Location");
    if (location == nullptr || location->empty()) break;  // relayed as it came

    auto reference = platform::ParseUrl(*location);
    if (!reference) {
      co_return Error::Wrap(op + " " + Quote(url.String()),
                            Error("failed to parse Location header " + Quote(*location) + ": " +
                                  reference.error().message()));
    }
    if (requests == kMaxRequests) {
      co_return Error::Wrap(op + " " + Quote(*location),
                            Error("stopped after " + std::to_string(kMaxRequests) + " redirects"));
    }
    platform::Url next = platform::ResolveReference(url, *reference);
    if (response.status == 307 || response.status == 308) {
      send_body = true;
    } else {
      send_body = false;
      if (method != "GET" && method != "HEAD") method = "GET";
    }
    strip_sensitive = strip_sensitive || !IsDomainOrSubdomain(next.Hostname(), first_host);
    if (!has_referer) {
      // Never from an https page to an http one.
      if (url.scheme == "https" && next.scheme == "http") {
        referer.reset();
      } else {
        referer = url.RefererUrl();
      }
    }
    url = std::move(next);
  }

  // 7. to 9. The final answer: first values of end-to-end headers, and the body as
  // text or base64 by its Content-Type.
  protocol::HTTPResponsePayload payload;
  payload.StatusCode = static_cast<int>(response.status);
  for (auto& [name, value] : response.headers) {
    if (!IsHopByHopName(name)) payload.Headers.emplace(name, std::move(value));
  }
  auto content_type = payload.Headers.find("Content-Type");
  if (isTextContent(content_type != payload.Headers.end() ? content_type->second : "")) {
    payload.Body = std::move(response.body);
  } else {
    payload.Body = co_await EncodeBody(std::move(response.body));
    payload.BodyEncoding = "base64";
  }
  co_return payload;
}

}  // namespace vesperil::client
