#include "internal/platform/websocket_connection.hpp"

#include "internal/platform/offload.hpp"
#include "internal/platform/tls_client.hpp"
#include "internal/platform/websocket_errors.hpp"

#include <fmt/core.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/version.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cctype>

namespace vesperil::platform::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// Outbound messages are cut into frames of at most this many payload bytes.
constexpr std::size_t kMaxFramePayload = 4096;

constexpr int kProtocolError = 1002;
constexpr int kNoStatus = 1005;
constexpr int kAbnormalClosure = 1006;

// Beast refuses the codes RFC 6455 reserves below 3000 by itself; above 4999 it
// accepts what the RFC leaves undefined, and we don't.
bool MayBeReceived(std::uint16_t code) { return code < 5000; }

bool IsBadUpgradeAnswer(const error_code& ec) {
  if (ec == websocket::condition::handshake_failed) return true;
  // An answer that is not HTTP at all; a plain end of the stream is not an answer.
  return ec.category() ==
             beast::http::make_error_code(beast::http::error::bad_version).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  return HostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace

BeastWebSocket::BeastWebSocket(const asio::any_io_executor& executor) : ws_(executor) {}

asio::awaitable<Result<void>> BeastWebSocket::Open(const WsUrl& url,
                                                   const WebSocketOptions& options) {
  OpenDeadline deadline(ws_.get_executor(), options.open_timeout,
                        [this] { ws_.next_layer().Shut(); });
  auto& socket = ws_.next_layer().socket();
  auto dialed = co_await Dial(socket, url, options.proxy, deadline);
  if (!dialed) co_return dialed;
  error_code ignored;
  link_ = fmt::format("tcp {}->{}", EndpointText(socket.local_endpoint(ignored)),
                      EndpointText(socket.remote_endpoint(ignored)));

  if (url.secure) {
    // The lambda holds only a pointer: GCC 12 destroys a temporary inside a
    // co_await expression twice when it has a non-trivial destructor.
    const std::string* ca_file = &options.ca_file;
    auto context = co_await Offload([ca_file] { return MakeTlsClientContext(*ca_file); });
    if (!context) co_return std::move(context).error();
    tls_context_ = std::move(*context);
    auto secured = co_await TlsHandshake(ws_.next_layer(), *tls_context_, url.host, deadline);
    if (!secured) co_return secured;
  }
  co_return co_await Upgrade(url, deadline);
}

asio::awaitable<Result<void>> BeastWebSocket::Upgrade(const WsUrl& url,
                                                      const OpenDeadline& deadline) {
  // The opening is bounded by our own deadline; an open connection has no
  // time-outs and no pings of Beast's own.
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  // Beast sends no User-Agent of its own as a client; name the library, as HTTP
  // client libraries do by default, and add nothing else.
  ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
    request.set(beast::http::field::user_agent, BOOST_BEAST_VERSION_STRING);
  }));
  websocket::permessage_deflate no_compression;
  no_compression.client_enable = false;
  ws_.set_option(no_compression);
  ws_.read_message_max(0);  // no limit
  ws_.auto_fragment(true);
  ws_.write_buffer_bytes(kMaxFramePayload);
  ws_.text(true);
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    if (ws_.reason().code == websocket::close_code::none) {
      ws_.next_layer().ReplaceNextCloseAnswer(std::nullopt);
    } else if (!MayBeReceived(ws_.reason().code)) {
      ws_.next_layer().ReplaceNextCloseAnswer(kProtocolError);
    }
  });

  error_code ec;
  co_await ws_.async_handshake(url.host_header, url.target,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (deadline.expired())
    co_return Error("websocket: handshake: i/o timeout", error_code(asio::error::timed_out));
  if (!ec) co_return Ok();
  if (IsBadUpgradeAnswer(ec)) co_return Error("websocket: bad handshake", ec);
  co_return Error(fmt::format("websocket: handshake: {}", NetErrorText(ec)), ec);
}

asio::awaitable<Result<std::string, ReadFailure>> BeastWebSocket::Read() {
  auto self = shared_from_this();
  if (!read_failure_ && closed_) {
    read_failure_ = ReadFailure{TransportError("read", error_code(asio::error::operation_aborted)),
                                std::nullopt};
  }
  if (read_failure_) co_return *read_failure_;

  std::string message;
  auto buffer = asio::dynamic_buffer(message);
  error_code ec;
  co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return std::move(message);
  read_failure_ = ReadFailureOf(ec);
  // Nothing more can be read; writes now fail at once as well.
  ws_.next_layer().Shut();
  co_return *read_failure_;
}

ReadFailure BeastWebSocket::ReadFailureOf(const error_code& ec) const {
  if (closed_) return {TransportError("read", ec), std::nullopt};
  if (ec == websocket::error::bad_close_code ||
      (ec == websocket::error::closed && !MayBeReceived(ws_.reason().code))) {
    return {Error("websocket: invalid close code", ec), std::nullopt};
  }
  if (ec == websocket::error::closed) {
    const auto& reason = ws_.reason();
    int code = reason.code == websocket::close_code::none ? kNoStatus : reason.code;
    return {
        Error(CloseText(code, std::string_view(reason.reason.data(), reason.reason.size())), ec),
        code};
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return {Error(CloseText(kAbnormalClosure, "unexpected EOF"), ec), kAbnormalClosure};
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    // A protocol violation; Beast has already sent its close frame (1002 and kin).
    std::string text = ec.message();
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return {Error("websocket: " + text, ec), std::nullopt};
  }
  return {TransportError("read", ec), std::nullopt};
}

asio::awaitable<Result<void>> BeastWebSocket::WriteText(std::vector<std::string_view> parts) {
  auto self = shared_from_this();
  if (closed_) co_return TransportError("write", error_code(asio::error::operation_aborted));
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(parts.size());
  for (std::string_view part : parts) buffers.emplace_back(part.data(), part.size());
  error_code ec;
  co_await ws_.async_write(buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return Ok();
  co_return TransportError("write", ec);
}

void BeastWebSocket::Close() noexcept {
  if (closed_) return;
  closed_ = true;
  ws_.next_layer().Shut();
}

Error BeastWebSocket::TransportError(std::string_view operation, const error_code& ec) const {
  return Error(fmt::format("{} {}: {}", operation, link_, NetErrorText(ec)), ec);
}

}  // namespace vesperil::platform::detail
