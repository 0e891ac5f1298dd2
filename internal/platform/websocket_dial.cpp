/*
 * Parses ws and wss URLs and sets up the TCP link that an opening needs, either direct or through
 * an HTTP CONNECT proxy, all under one OpenDeadline. Dial asks the proxy environment for a proxy.
 * With none, it resolves and connects to the URL's host; otherwise it connects to the proxy and
 * sends CONNECT for the URL's host:port. Each step checks deadline.expired() after it waits,
 * because expiry shuts the socket through on_expiry, and the error that follows must be reported
 * as an i/o timeout. Error texts name the step and the endpoint, as in "dial tcp [::1]:443:
 * connection refused".
 */
#include "internal/platform/websocket_dial.hpp"

#include "internal/platform/base64.hpp"
#include "internal/platform/websocket_errors.hpp"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <optional>
#include <vector>

namespace vesperil::platform::detail {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// A dead peer is noticed within about a minute even when the service is silent.
constexpr int kKeepAliveSeconds = 15;

struct HostAndPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

// The host and port of a parsed URL. A port that is written but empty ("host:")
// means the default, as browsers and most clients read it.
std::optional<HostAndPort> HostAndPortOf(const boost::urls::url_view& url,
                                         std::uint16_t default_port) {
  HostAndPort out{url.host_address(), default_port};
  if (out.host.empty()) return std::nullopt;
  auto digits = url.port();
  if (!digits.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars must consume every digit, and a value such as 70000 is refused here instead of
    // wrapping in the cast below.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

struct ProxyUrl {
  HostAndPort address;
  std::optional<std::string> credentials;  // "user:password", for Basic
};

Result<ProxyUrl> ParseProxyUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error(fmt::format("proxy: invalid URL \"{}\"", text), parsed.error());
  // Only plain http proxies are accepted; any other scheme is refused and named in the error.
  if (parsed->scheme_id() != boost::urls::scheme::http) {
    return Error(fmt::format("proxy: unsupported proxy scheme \"{}\"", parsed->scheme()));
  }
  auto address = HostAndPortOf(*parsed, 80);
  if (!address) return Error(fmt::format("proxy: invalid URL \"{}\"", text));
  ProxyUrl proxy{std::move(*address), std::nullopt};
  // Boost.URL percent-decodes user() and password(), so "a%40b:pw@" yields "a@b:pw". A user
  // without a password still gets the colon, as "user:".
  if (parsed->has_userinfo()) proxy.credentials = parsed->user() + ":" + parsed->password();
  return proxy;
}

Error TimeoutError(std::string_view prefix) {
  // Carries asio's timed_out code as well, so callers can match a timeout by its code and not only
  // by its text.
  return Error(fmt::format("{}: i/o timeout", prefix), error_code(asio::error::timed_out));
}

void SetKeepAlive(tcp::socket& socket) {
  error_code ignored;
  // Failures here are ignored: keep-alive tuning never fails a dial. Idle time and probe interval
  // are both kKeepAliveSeconds; the probe count is the system's.
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Name lookup bounded by the deadline. Asio's resolver runs getaddrinfo on a thread
// of its own and cannot interrupt it, so we stop waiting for it instead: its late
// answer lands in the shared state and is dropped.
asio::awaitable<Result<tcp::resolver::results_type>> Resolve(const std::string& host,
                                                             std::uint16_t port,
                                                             const OpenDeadline& deadline) {
  // Shared with the resolver's handler, which may run after this coroutine has returned.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), wake(executor) {}
    tcp::resolver resolver;
    asio::steady_timer wake;
    std::optional<error_code> ec;
    tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // The wake timer expires at the deadline's own instant, so a lookup that hangs ends this wait on
  // time.
  lookup->wake.expires_at(deadline.when());
  lookup->resolver.async_resolve(host, std::to_string(port),
                                 [lookup](error_code ec, tcp::resolver::results_type results) {
                                   lookup->ec = ec;
                                   lookup->results = std::move(results);
                                   // Cancelling wakes the coroutine early; whether ec is set is
                                   // what tells a finished lookup from the deadline.
                                   lookup->wake.cancel();
                                 });
  error_code ignored;
  co_await lookup->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::string prefix = fmt::format("dial tcp: lookup {}", host);
  // No result yet means the timer fired first.
  if (!lookup->ec) {
    lookup->resolver.cancel();
    co_return TimeoutError(prefix);
  }
  // For example, "dial tcp: lookup example.invalid: no such host".
  if (*lookup->ec) co_return Error(prefix + ": " + NetErrorText(*lookup->ec), *lookup->ec);
  co_return std::move(lookup->results);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  return HostPort(endpoint.address().to_string(), endpoint.port());
}

// Tries the resolved addresses one after the other, as long as the deadline allows.
asio::awaitable<Result<void>> ConnectTcp(tcp::socket& socket, const HostAndPort& to,
                                         const OpenDeadline& deadline) {
  auto resolved = co_await Resolve(to.host, to.port, deadline);
  if (!resolved) co_return std::move(resolved).error();
  // Starting from host_not_found, an empty result list reports "no such host".
  error_code ec = asio::error::host_not_found;
  // If no attempt is made, the error names the requested host:port.
  std::string last = HostPort(to.host, to.port);
  for (const auto& entry : *resolved) {
    if (deadline.expired()) break;
    last = EndpointText(entry.endpoint());
    error_code ignored;
    // A failed attempt leaves the socket open. Closing it first lets async_connect reopen it for
    // each entry's protocol, so IPv4 and IPv6 entries can follow each other.
    socket.close(ignored);
    co_await socket.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
    // A connect that completes after expiry is not accepted, because on_expiry has shut the link.
    if (!ec && !deadline.expired()) {
      SetKeepAlive(socket);
      co_return Ok();
    }
  }
  std::string prefix = fmt::format("dial tcp {}", last);
  // Once the deadline has passed, the timeout is reported instead of the error of the last
  // attempt.
  if (deadline.expired()) co_return TimeoutError(prefix);
  co_return Error(prefix + ": " + NetErrorText(ec), ec);
}

// Asks the proxy for a tunnel to `target` and reads its answer; any 2xx opens it.
asio::awaitable<Result<void>> ProxyConnect(tcp::socket& socket, const ProxyUrl& proxy,
                                           const std::string& target,
                                           const OpenDeadline& deadline) {
  // The target is host:port as HostPort writes it, as in "CONNECT [::1]:443 HTTP/1.1".
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.credentials) {
    request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                           platform::Base64Encode(*proxy.credentials));
  }
  request += "\r\n";

  constexpr std::string_view kPrefix = "proxy CONNECT";
  error_code ec;
  co_await asio::async_write(socket, asio::buffer(request),
                             asio::redirect_error(asio::use_awaitable, ec));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // an answer to CONNECT has no body we could read
  // After a failed write, no answer is read; the write's error is reported.
  if (!ec) {
    co_await http::async_read_header(socket, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  if (deadline.expired()) co_return TimeoutError(kPrefix);
  if (ec) co_return Error(fmt::format("{}: {}", kPrefix, NetErrorText(ec)), ec);

  const auto& response = parser.get();
  unsigned status = response.result_int();
  // For example, a 407 reads "proxy CONNECT: 407 Proxy Authentication Required". An empty reason
  // phrase is replaced with the standard phrase for that code.
  if (status < 200 || status > 299) {
    std::string_view reason = response.reason();
    if (reason.empty()) reason = http::obsolete_reason(response.result());
    co_return Error(fmt::format("{}: {} {}", kPrefix, status, reason));
  }
  // The tunnel's far end speaks only after we do, so anything here is the proxy's.
  if (buffer.size() != 0) co_return Error(fmt::format("{}: unexpected data after answer", kPrefix));
  co_return Ok();
}

}  // namespace

Result<WsUrl> ParseWsUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  Error malformed(fmt::format("malformed ws or wss URL \"{}\"", text));
  if (!parsed) return malformed;
  auto scheme = parsed->scheme_id();
  // Checking the scheme first means http, https and schemeless text all get the same "malformed"
  // error.
  if (scheme != boost::urls::scheme::ws && scheme != boost::urls::scheme::wss) return malformed;
  bool secure = scheme == boost::urls::scheme::wss;
  auto address = HostAndPortOf(*parsed, secure ? 443 : 80);
  if (!address) return malformed;

  WsUrl url;
  url.secure = secure;
  url.host = std::move(address->host);
  url.port = address->port;
  url.host_header = parsed->encoded_host_and_port();
  url.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) url.target.append("?").append(parsed->encoded_query());
  return url;
}

std::string HostPort(std::string_view host, std::uint16_t port) {
  // Any colon marks an IPv6 literal: ("::1", 80) gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Shared by the deadline and its timer handler, so the handler can still run safely after the
// deadline itself is gone.
struct OpenDeadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool expired = false;
  std::function<void()> on_expiry;
};

OpenDeadline::OpenDeadline(asio::any_io_executor executor, std::chrono::milliseconds bound,
                           std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor)) {
  state_->on_expiry = std::move(on_expiry);
  state_->timer.expires_after(bound);
  state_->timer.async_wait([state = state_](error_code ec) {
    // ec is set when the destructor cancels the timer. A handler already queued by then finds
    // on_expiry cleared instead.
    if (ec || !state->on_expiry) return;
    // The flag is set before the socket is shut, so a step that resumes from the shut sees
    // expired() as true.
    state->expired = true;
    state->on_expiry();
  });
}

OpenDeadline::~OpenDeadline() {
  // The handler may still be queued; it must find nothing left to act on.
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

bool OpenDeadline::expired() const noexcept { return state_->expired; }

// The deadline's instant, used by Resolve to bound a lookup that cannot be interrupted.
std::chrono::steady_clock::time_point OpenDeadline::when() const noexcept {
  return state_->timer.expiry();
}

asio::awaitable<Result<void>> Dial(tcp::socket& socket, const WsUrl& url,
                                   const ProxyEnvironment& environment, OpenDeadline& deadline) {
  // An empty answer means the URL is reached directly.
  std::string proxy_text = environment.ProxyFor(url.secure ? "wss" : "ws", url.host, url.port);
  HostAndPort direct{url.host, url.port};
  if (proxy_text.empty()) co_return co_await ConnectTcp(socket, direct, deadline);

  auto proxy = ParseProxyUrl(proxy_text);
  if (!proxy) co_return std::move(proxy).error();
  auto connected = co_await ConnectTcp(socket, proxy->address, deadline);
  // The prefix tells a failure to reach the proxy apart from a failure reported by the proxy.
  if (!connected) co_return Error::Wrap("proxyconnect tcp", std::move(connected).error());
  // The proxy gets the URL's host and not a resolved address, so the proxy does the target's name
  // lookup.
  co_return co_await ProxyConnect(socket, *proxy, HostPort(url.host, url.port), deadline);
}

}  // namespace vesperil::platform::detail
