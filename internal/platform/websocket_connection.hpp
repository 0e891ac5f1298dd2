#pragma once

#include "internal/platform/websocket.hpp"
#include "internal/platform/websocket_dial.hpp"
#include "internal/platform/websocket_transport.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vesperil::platform::detail {

// The WebSocket over Beast: the steps of the opening after the TCP connection, and
// the reading, writing and closing of an open connection.
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  explicit BeastWebSocket(const boost::asio::any_io_executor& executor);

  boost::asio::awaitable<Result<void>> Open(const WsUrl& url, const WebSocketOptions& options);

  boost::asio::awaitable<Result<std::string, ReadFailure>> Read() override;
  boost::asio::awaitable<Result<void>> WriteText(std::vector<std::string_view> parts) override;
  void Close() noexcept override;

 private:
  boost::asio::awaitable<Result<void>> Upgrade(const WsUrl& url, const OpenDeadline& deadline);
  ReadFailure ReadFailureOf(const boost::system::error_code& ec) const;
  Error TransportError(std::string_view operation, const boost::system::error_code& ec) const;

  // Declared before the stream: the stream's TLS state refers to it.
  std::shared_ptr<boost::asio::ssl::context> tls_context_;
  boost::beast::websocket::stream<Transport> ws_;
  std::string link_;  // "tcp <local>-><remote>", for transport error texts
  std::optional<ReadFailure> read_failure_;
  bool closed_ = false;
};

}  // namespace vesperil::platform::detail
