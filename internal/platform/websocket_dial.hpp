#pragma once

#include "internal/platform/error.hpp"
#include "internal/platform/proxy.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The steps of an opening before TLS and the upgrade: the URL, the bound on the
// whole opening, and the TCP connection (direct or through an HTTP CONNECT proxy).
namespace vesperil::platform::detail {

struct WsUrl {
  bool secure = false;      // wss
  std::string host;         // name or IP literal, without brackets
  std::uint16_t port = 0;   // explicit, or 80/443
  std::string host_header;  // host[:port] as written in the URL
  std::string target;       // path and query, "/" at least
};

Result<WsUrl> ParseWsUrl(std::string_view url);

// "host:port", with brackets around an IPv6 literal.
std::string HostPort(std::string_view host, std::uint16_t port);

// The bound on one opening. When it passes, `on_expiry` runs once (it shuts the
// socket, so whichever step is in progress fails at once); the step then reports
// an i/o timeout. Destroying the deadline disarms it.
class OpenDeadline {
 public:
  OpenDeadline(boost::asio::any_io_executor executor, std::chrono::milliseconds bound,
               std::function<void()> on_expiry);
  OpenDeadline(const OpenDeadline&) = delete;
  OpenDeadline& operator=(const OpenDeadline&) = delete;
  ~OpenDeadline();

  bool expired() const noexcept;
  std::chrono::steady_clock::time_point when() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Connects `socket` to the URL's host and port, through the proxy that `proxy`
// names for it if any, and turns TCP keep-alive on.
boost::asio::awaitable<Result<void>> Dial(boost::asio::ip::tcp::socket& socket, const WsUrl& url,
                                          const ProxyEnvironment& proxy, OpenDeadline& deadline);

}  // namespace vesperil::platform::detail
