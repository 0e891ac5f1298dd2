/*
 * Runs a loopback HTTP CONNECT proxy on a private io_context thread. An accept coroutine spawns
 * one Serve coroutine per connection. Serve reads the request head and logs the target and
 * credentials under the mutex. It then either refuses with 405, 407 or 502, or answers 200 and
 * hands the connection to two Relay coroutines, one per direction. The route override and the
 * request log are the only state shared with the test thread, and both are touched only under the
 * mutex; each Tunnel is held by shared_ptr so its sockets live until the last coroutine using them
 * ends.
 */
#include "tests/support/connect_proxy.hpp"

#include "internal/platform/base64.hpp"

#include "tests/support/http_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace vesperil::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Cap on buffered bytes while searching for the end of the head; the check runs before each read
// of up to 4096 bytes, so the buffer can reach 68 KiB before Serve drops the connection
// unanswered.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// The value of the last Proxy-Authorization line, or empty.
std::string Authorization(const RequestHead& head) {
  std::string out;
  for (const auto& [name, value] : head.headers) {
    // Header names match in any letter case; each later match overwrites the earlier one.
    if (EqualsIgnoringCase(name, "Proxy-Authorization")) out = value;
  }
  return out;
}

// "host:port" or "[v6]:port" into its parts.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  // rfind picks the last colon so the colons inside an IPv6 address stay in the host: "[::1]:443"
  // gives host "::1" and port "443". A target with no colon yields nothing, which Serve answers
  // with 405.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = target.substr(0, colon);
  // Brackets are stripped only when both are present; the port part is not checked here, so an
  // empty or non-numeric port reaches the resolver and ends as 502.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::make_pair(std::string(host), std::string(target.substr(colon + 1)));
}

// Both ends of one tunnel, shared by its two relay directions.
struct Tunnel {
  // upstream starts unopened on the client's executor; async_connect in Serve opens it.
  explicit Tunnel(tcp::socket c) : client(std::move(c)), upstream(client.get_executor()) {}
  tcp::socket client;
  tcp::socket upstream;
};

// Copies `from` to `to`. An orderly end is passed on as an orderly end (FIN); a
// broken one as a reset, so the far side sees what the near side saw.
asio::awaitable<void> Relay(std::shared_ptr<Tunnel> tunnel, bool to_upstream) {
  tcp::socket& from = to_upstream ? tunnel->client : tunnel->upstream;
  tcp::socket& to = to_upstream ? tunnel->upstream : tunnel->client;
  // The chunk lives in the coroutine frame, so each direction has its own 16 KiB buffer.
  char chunk[16 * 1024];
  for (;;) {
    error_code ec;
    std::size_t n = co_await from.async_read_some(asio::buffer(chunk),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    error_code ignored;
    // Clean end of the source: half-close the destination with a FIN and stop this direction only;
    // the opposite Relay keeps running until its own source ends.
    if (ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    // Any other read error, including the abort that follows when the opposite Relay closes this
    // socket: a zero linger makes the close send a reset, and closing `to` aborts a read the
    // opposite Relay has pending on it, so that Relay resets `from` in turn.
    if (ec) {
      to.set_option(asio::socket_base::linger(true, 0), ignored);
      to.close(ignored);
      co_return;
    }
    co_await asio::async_write(to, asio::buffer(chunk, n),
                               asio::redirect_error(asio::use_awaitable, ec));
    // The destination is gone; the opposite Relay, which writes into `from`, then fails on its
    // next write.
    if (ec) {
      from.close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct ConnectProxy::Impl {
  explicit Impl(Options opts)
      : options(std::move(opts)),
        acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Any accept error ends the loop for good; no later connection is served.
      if (ec) co_return;
      // Each connection gets its own detached Serve coroutine owning the Tunnel by shared_ptr.
      asio::co_spawn(io, Serve(std::make_shared<Tunnel>(std::move(socket))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Tunnel> tunnel) {
    error_code ec;
    std::string in;
    std::size_t head_end;
    // Bytes after the blank line that arrived in the same reads stay in `in` and are forwarded
    // upstream once the tunnel is up.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxRequestHead) co_return;
      char chunk[4096];
      std::size_t n = co_await tunnel->client.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      // A client that closes or errors before the head ends is dropped without any reply.
      if (ec) co_return;
      in.append(chunk, n);
    }
    // Unreadable lines are skipped; a bad request line fails the method or target check below.
    RequestHead head;
    ParseRequestHead(std::string_view(in).substr(0, head_end), head);
    // Removes the head and its 4-byte blank line, leaving only early tunnel data.
    in.erase(0, head_end + 4);
    const std::string authorization = Authorization(head);

    std::optional<std::uint16_t> route_port;
    {
      // Every request is logged, refused or not, and the route is read in the same locked section;
      // a RouteAllTo call affects only requests that reach this point after it.
      std::lock_guard lock(mutex);
      requests.push_back({head.target, authorization});
      route_port = route;
    }

    std::string refusal;
    auto target = SplitTarget(head.target);
    // Anything but CONNECT, or a target without a colon, is 405.
    if (head.method != "CONNECT" || !target) {
      refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    } else if (!options.user.empty() &&
               authorization !=
                   "Basic " + platform::Base64Encode(options.user + ":" + options.password)) {
      // Credentials are checked only when Options.user is set, by exact match on the whole header
      // value, so the scheme must be "Basic" in that case with one space; for user "u" and
      // password "p" the expected value is "Basic " followed by the Base64 of "u:p".
      refusal =
          "HTTP/1.1 407 Proxy Authentication Required\r\n"
          "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n";
    } else {
      tcp::resolver resolver(io);
      std::string host = route_port ? "127.0.0.1" : target->first;
      std::string port = route_port ? std::to_string(*route_port) : target->second;
      auto endpoints = co_await resolver.async_resolve(
          host, port, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await asio::async_connect(tunnel->upstream, endpoints,
                                     asio::redirect_error(asio::use_awaitable, ec));
      }
      // A resolve or connect failure, whichever step set ec, is answered 502.
      if (ec) refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    }
    // The refusal's write error is ignored and the client is shut both ways; returning drops the
    // last Tunnel reference, closing both sockets.
    if (!refusal.empty()) {
      co_await asio::async_write(tunnel->client, asio::buffer(refusal),
                                 asio::redirect_error(asio::use_awaitable, ec));
      error_code ignored;
      tunnel->client.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }

    // The 200 carries no headers; from here on the connection is raw bytes.
    std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(tunnel->client, asio::buffer(established),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Early client data goes upstream before the relays start, so it stays ahead of later bytes.
    if (!ec && !in.empty()) {
      co_await asio::async_write(tunnel->upstream, asio::buffer(in),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    // On a write failure the Tunnel is dropped here and both sockets close.
    if (ec) co_return;
    // Each Relay holds its own reference, so the sockets stay open until both directions have
    // finished.
    asio::co_spawn(io, Relay(tunnel, true), asio::detached);
    asio::co_spawn(io, Relay(tunnel, false), asio::detached);
  }

  Options options;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Guards requests and route, the only state the test thread reads and writes.
  mutable std::mutex mutex;
  std::vector<Request> requests;
  // Set by RouteAllTo; empty means connect to the named host.
  std::optional<std::uint16_t> route;
  std::thread thread;
};

ConnectProxy::ConnectProxy() : ConnectProxy(Options{}) {}

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  asio::co_spawn(impl_->io, impl_->AcceptLoop(), asio::detached);
  // The accept coroutine is queued before the thread starts, so run has work and does not return
  // at once.
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

ConnectProxy::~ConnectProxy() {
  // Stopping first makes run return so the join cannot wait on open connections; coroutines still
  // suspended are left to be destroyed with io.
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ConnectProxy::url(const std::string& user, const std::string& password) const {
  std::string userinfo = user.empty() ? "" : user + ":" + password + "@";
  return "http://" + userinfo + "127.0.0.1:" + std::to_string(port());
}

void ConnectProxy::RouteAllTo(std::uint16_t port) {
  std::lock_guard lock(impl_->mutex);
  // Tunnels already connected keep their upstream.
  impl_->route = port;
}

std::vector<ConnectProxy::Request> ConnectProxy::Requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller can read it while the loop thread keeps appending.
  return impl_->requests;
}

}  // namespace vesperil::testing
