#pragma once

#include "internal/platform/error.hpp"
#include "internal/platform/proxy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The tunnel's WebSocket client. Beast stays behind this header so the client's
// translation units don't pay for it.
namespace vesperil::platform {

struct WebSocketOptions {
  std::chrono::milliseconds open_timeout{45'000};  // bound on the WHOLE opening
  ProxyEnvironment proxy;  // the caller passes ProxyEnvironment::FromEnvironment() in production
  std::string ca_file;     // extra trust anchor (tests); empty: system store. SSL_CERT_FILE and
                           // SSL_CERT_DIR are honoured either way (OpenSSL's default paths).
};

// How a read failed. `close_code` is set when the failure is a closure: the peer's
// close code, 1005 for a close frame without code, 1006 when the stream ended
// without a close frame. It is empty for transport errors and for protocol
// violations detected by the WebSocket layer.
struct ReadFailure {
  Error error;  // for closures, error.message() is CloseText(code, reason)
  std::optional<int> close_code;
};

// "websocket: close <code>[ <name>][: <reason>]", with names for the codes
// 1002, 1003 and 1005 to 1011 (1004 aside).
std::string CloseText(int code, std::string_view reason);

// One open connection. All members run on (or are called from) the executor the
// connection was opened on.
class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next data message (text or binary alike), whole, with no size limit. Once
  // a read has failed, every later call fails at once with the same failure. After
  // Close() with no earlier read failure, reads fail at once as a transport error.
  // At most one Read at a time.
  virtual boost::asio::awaitable<Result<std::string, ReadFailure>> Read() = 0;

  // One text message whose data is `parts` concatenated (the caller keeps them alive
  // until the write completes). Frames are masked and uncompressed; a message over
  // 4096 bytes goes out as a text frame plus continuation frames of at most 4096
  // payload bytes each. Fails at once after Close() or a transport failure. At most
  // one WriteText at a time.
  virtual boost::asio::awaitable<Result<void>> WriteText(std::vector<std::string_view> parts) = 0;

  // Shuts the network link at once, without a closing handshake; a pending Read or
  // WriteText completes promptly with a failure. Idempotent.
  virtual void Close() noexcept = 0;
};

// Opens `url` ("ws://host[:port]/path[?query]" or "wss://..."; the port defaults to
// 80 or 443; IPv6 literal hosts in brackets): name lookup, TCP connection (through
// the HTTP CONNECT proxy that options.proxy names, if any, with Basic credentials
// from the proxy URL's user info), TLS for wss with SNI and host-name verification,
// then the RFC 6455 upgrade without subprotocol or compression. The whole opening
// is bounded by options.open_timeout. Runs on the calling coroutine's executor.
boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> OpenWebSocket(
    std::string_view url, const WebSocketOptions& options);

}  // namespace vesperil::platform
