/*
 * Opens a WebSocket from a ws or wss URL and formats the text that reports a closure.
 * OpenWebSocket parses the URL first, so a malformed URL fails before any socket exists. It then
 * builds the Beast-backed connection on the calling coroutine's executor and hands it out only
 * after its opening succeeds. CloseText adds a bracketed name when CloseName knows the code, and
 * the peer's reason when there is one.
 */
#include "internal/platform/websocket.hpp"

#include "internal/platform/websocket_connection.hpp"
#include "internal/platform/websocket_dial.hpp"

#include <fmt/core.h>
#include <boost/asio/this_coro.hpp>

namespace vesperil::platform {
namespace {

// The names of the close codes that RFC 6455 defines for the peer to send or for
// an endpoint to report; 1004 is reserved and has none.
std::string_view CloseName(int code) {
  switch (code) {
    case 1002:
      return "(protocol error)";
    case 1003:
      return "(unsupported data)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    case 1007:
      return "(invalid payload data)";
    case 1008:
      return "(policy violation)";
    case 1009:
      return "(message too big)";
    case 1010:
      return "(mandatory extension missing)";
    case 1011:
      return "(internal server error)";
    default:
      return {};
  }
}

}  // namespace

// For example, (1006, "unexpected EOF") gives "websocket: close 1006 (abnormal closure):
// unexpected EOF", and (1000, "") gives just "websocket: close 1000".
std::string CloseText(int code, std::string_view reason) {
  std::string text = fmt::format("websocket: close {}", code);
  if (auto name = CloseName(code); !name.empty()) text.append(" ").append(name);
  if (!reason.empty()) text.append(": ").append(reason);
  return text;
}

boost::asio::awaitable<Result<std::shared_ptr<WebSocket>>> OpenWebSocket(
    std::string_view url, const WebSocketOptions& options) {
  auto parsed = detail::ParseWsUrl(url);
  if (!parsed) co_return std::move(parsed).error();
  // Open reads the options across suspensions, and this copy lives in the coroutine frame.
  WebSocketOptions own_options = options;
  auto connection =
      std::make_shared<detail::BeastWebSocket>(co_await boost::asio::this_coro::executor);
  auto opened = co_await connection->Open(*parsed, own_options);
  if (!opened) co_return std::move(opened).error();
  co_return std::shared_ptr<WebSocket>(std::move(connection));
}

}  // namespace vesperil::platform
